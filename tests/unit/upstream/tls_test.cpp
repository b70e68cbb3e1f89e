#include "upstream/tls.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "upstream/test_ca.hpp"
#include "upstream/test_tls_server.hpp"

namespace velmoran::upstream::tls {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using upstream::testing::Identity;
using upstream::testing::TlsSeen;
using upstream::testing::TlsServer;
using upstream::testing::TlsServerOptions;

// The certificates every test shares, made once; the CA is the client's whole trust store.
struct Pki {
  Identity ca = upstream::testing::make_ca("velmoran test CA");
  Identity leaf = upstream::testing::make_leaf(ca, "DNS:localhost,IP:127.0.0.1");
  Identity other_name = upstream::testing::make_leaf(ca, "DNS:other.example");
  Identity dns_only = upstream::testing::make_leaf(ca, "DNS:localhost");
  Identity other_ca = upstream::testing::make_ca("another CA");
  Identity foreign = upstream::testing::make_leaf(other_ca, "DNS:localhost,IP:127.0.0.1");
  Identity self_signed = upstream::testing::make_self_signed("DNS:localhost,IP:127.0.0.1");
  std::string ca_file =
      upstream::testing::write_pem(ca.cert.get(), ::testing::TempDir() + "velmoran_tls_ca_" +
                                                      std::to_string(::getpid()) + ".pem");
};

const Pki& pki() {
  static const Pki p;
  return p;
}

const Context& context() {
  static const auto c = Context::create({pki().ca_file});
  if (!c.ok()) throw std::runtime_error(c.error());
  return *c.value();
}

std::string origin(unsigned short port, std::string_view host = "localhost") {
  return std::string(host) + ":" + std::to_string(port);
}

const std::string kRequestHead = "POST /v1/x HTTP/1.1\r\nhost: localhost\r\ncontent-length: ";
const std::string kResponseHead = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n";
const std::string kResponseBody = "hello";

// Answers one request head with a short response, in two records, then sends close_notify.
void answer(SSL* ssl, TlsSeen& seen) {
  seen.received = TlsServer::read_head(ssl);
  TlsServer::write(ssl, kResponseHead);
  TlsServer::write(ssl, kResponseBody);
  SSL_shutdown(ssl);
}

// One client connection, driven from the test thread: its own io_context, a socket connected to
// the server, and the channel over it.
class Client {
 public:
  Client(unsigned short port, SessionCache& sessions) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    channel_.emplace(context(), sessions, socket_);
  }

  Channel& channel() { return *channel_; }
  asio::ip::tcp::socket& socket() { return socket_; }
  asio::io_context& io() { return io_; }
  void drop_channel() { channel_.reset(); }

  // Runs `op` on the io_context until it is done.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out = std::move(value);
    });
    io_.restart();
    io_.run();
    return std::move(*out);
  }

  error_code handshake(std::string_view host, bool ip_literal, std::string_view origin) {
    return run(channel().handshake(host, ip_literal, origin));
  }

  error_code write(const std::vector<std::string>& parts) {
    std::vector<asio::const_buffer> buffers;
    for (const auto& p : parts) buffers.push_back(asio::buffer(p));
    return run([](Channel& ch, std::vector<asio::const_buffer> b) -> asio::awaitable<error_code> {
      co_return co_await ch.write_all(b);
    }(channel(), std::move(buffers)));
  }

  // Everything read until the first error, and that error (eof at a clean end).
  std::pair<error_code, std::string> read_to_end() {
    return run([](Channel& ch) -> asio::awaitable<std::pair<error_code, std::string>> {
      std::string text;
      char buf[7];  // smaller than a record: the rest waits inside TLS
      for (;;) {
        auto [ec, n] = co_await ch.read_some(buf, sizeof buf);
        if (ec) co_return std::pair{ec, text};
        text.append(buf, n);
      }
    }(channel()));
  }

  // A request and its whole response.
  std::string exchange() {
    EXPECT_FALSE(write({kRequestHead + "0\r\n\r\n"}));
    auto [ec, text] = read_to_end();
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    return text;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::optional<Channel> channel_;
};

TEST(TlsContext, TrustStoreThatCannotBeLoadedIsAnError) {
  const auto missing = Context::create({"/nonexistent/velmoran-ca.pem"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("/nonexistent/velmoran-ca.pem"), std::string::npos)
      << missing.error();

  const auto first = Context::process();
  const auto second = Context::process();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value(), second.value());
}

TEST(TlsChannel, RefusesCertificatesItCannotTrustForTheHost) {
  struct Case {
    const char* name;
    const Identity& server;
    const char* host;
    bool ip_literal;
    const char* says;
  };
  const Case cases[] = {
      {"self-signed", pki().self_signed, "localhost", false, "self-signed certificate"},
      {"another CA", pki().foreign, "localhost", false, "unable to get local issuer certificate"},
      {"another host name", pki().other_name, "localhost", false, "hostname mismatch"},
      {"no IP in the certificate", pki().dns_only, "127.0.0.1", true, "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(
        c.server, [](SSL* ssl, TlsSeen& seen) { seen.received = TlsServer::read_exactly(ssl, 1); });
    SessionCache sessions;
    Client client(server.port(), sessions);

    const error_code ec = client.handshake(c.host, c.ip_literal, origin(server.port(), c.host));
    ASSERT_TRUE(ec);
    EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
    const std::string& failure = client.channel().failure();
    EXPECT_NE(failure.find("certificate"), std::string::npos) << failure;
    EXPECT_NE(failure.find(c.says), std::string::npos) << failure;
    // A name check that failed names the host it was made for.
    if (std::string_view(c.says).find("mismatch") != std::string_view::npos) {
      EXPECT_NE(failure.find(c.host), std::string::npos) << failure;
    }
    // Nothing gets through a channel whose handshake failed.
    EXPECT_TRUE(client.write({"GET / HTTP/1.1\r\n\r\n"}));
    EXPECT_TRUE(client.read_to_end().first);
    client.drop_channel();
    client.socket().close();

    const auto seen = server.seen(0);
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->handshake_ok);
    EXPECT_EQ(seen->received, "");
  }
}

TEST(TlsChannel, SendsServerNameForHostNamesAndNotForAddresses) {
  struct Case {
    const char* host;
    bool ip_literal;
    const char* servername;
  };
  for (const Case c : {Case{"localhost", false, "localhost"}, Case{"127.0.0.1", true, ""}}) {
    SCOPED_TRACE(c.host);
    TlsServer server(pki().leaf, answer);
    SessionCache sessions;
    Client client(server.port(), sessions);

    const error_code ec = client.handshake(c.host, c.ip_literal, origin(server.port(), c.host));
    ASSERT_FALSE(ec) << ec.message() << ": " << client.channel().failure();
    EXPECT_EQ(client.channel().failure(), "");
    EXPECT_EQ(client.exchange(), kResponseHead + kResponseBody);
    client.drop_channel();

    const auto seen = server.seen(0);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->handshake_ok) << seen->handshake_error;
    EXPECT_EQ(seen->servername, c.servername);
    EXPECT_EQ(seen->alpn_offered, std::string("\x08http/1.1"));
  }
}

TEST(TlsChannel, RoundTripEndsWithEofHoweverThePeerCloses) {
  struct Case {
    const char* name;
    std::size_t body_size;
    bool close_notify;
  };
  const Case cases[] = {
      {"small, close_notify", 13, true},
      {"small, bare TCP close", 13, false},
      {"large, close_notify", 4 << 20, true},  // more than the socket takes at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body(c.body_size, 'b');
    const std::string head = kRequestHead + std::to_string(body.size()) + "\r\n\r\n";
    TlsServer server(pki().leaf, [&](SSL* ssl, TlsSeen& seen) {
      seen.received = TlsServer::read_exactly(ssl, head.size() + body.size());
      TlsServer::write(ssl, kResponseHead);
      TlsServer::write(ssl, kResponseBody);
      if (c.close_notify) SSL_shutdown(ssl);
    });
    SessionCache sessions;
    Client client(server.port(), sessions);
    ASSERT_FALSE(client.handshake("localhost", false, origin(server.port())));

    const error_code wrote = client.write({head, body});
    ASSERT_FALSE(wrote) << wrote.message() << ": " << client.channel().failure();
    const auto [ec, text] = client.read_to_end();
    EXPECT_EQ(ec, asio::error::eof) << ec.message() << ": " << client.channel().failure();
    EXPECT_EQ(client.channel().failure(), "");
    EXPECT_EQ(text, kResponseHead + kResponseBody);
    EXPECT_FALSE(client.channel().pending());
    client.drop_channel();

    const auto seen = server.seen(0);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->received == head + body) << seen->received.size() << " bytes";
    // Head and body of a small request in one record, that is one send.
    if (c.body_size < 1024) {
      EXPECT_EQ(seen->records_received, 1);
    }
  }
}

TEST(TlsChannel, ResumesTheSessionOfTheSameOrigin) {
  // How the connection that brought the session ended: none of these is a reason to refuse it.
  enum class End { CloseNotify, PeerCutsTcp, ClientClosesSocket };
  struct Case {
    const char* name;
    int max_version;
    bool same_origin;
    End end = End::CloseNotify;
  };
  const Case cases[] = {
      {"TLS 1.3, same origin", 0, true},
      {"TLS 1.3, another origin", 0, false},
      {"TLS 1.2, same origin", TLS1_2_VERSION, true},
      {"TLS 1.2, another origin", TLS1_2_VERSION, false},
      {"TLS 1.3, peer ended without close_notify", 0, true, End::PeerCutsTcp},
      {"TLS 1.2, peer ended without close_notify", TLS1_2_VERSION, true, End::PeerCutsTcp},
      {"TLS 1.3, client closed its socket first", 0, true, End::ClientClosesSocket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool cut = c.end == End::PeerCutsTcp;
    TlsServer server(
        pki().leaf,
        [cut](SSL* ssl, TlsSeen& seen) {
          seen.received = TlsServer::read_head(ssl);
          TlsServer::write(ssl, kResponseHead + kResponseBody);
          if (!cut) SSL_shutdown(ssl);
        },
        TlsServerOptions{.max_version = c.max_version});
    SessionCache sessions;
    const std::string first_origin = origin(server.port());
    const std::string second_origin = c.same_origin ? first_origin : origin(server.port(), "peer");
    {
      Client client(server.port(), sessions);
      ASSERT_FALSE(client.handshake("localhost", false, first_origin));
      EXPECT_FALSE(client.channel().resumed());
      // TLS 1.3 tickets come after the handshake: reading the response takes them in.
      EXPECT_EQ(client.exchange(), kResponseHead + kResponseBody);
      if (c.end == End::ClientClosesSocket) client.socket().close();
    }
    EXPECT_NE(sessions.find(first_origin), nullptr);
    {
      Client client(server.port(), sessions);
      ASSERT_FALSE(client.handshake("localhost", false, second_origin));
      EXPECT_EQ(client.channel().resumed(), c.same_origin);
      EXPECT_EQ(client.exchange(), kResponseHead + kResponseBody);
    }
    const auto first = server.seen(0);
    const auto second = server.seen(1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->version, c.max_version != 0 ? c.max_version : TLS1_3_VERSION);
    EXPECT_FALSE(first->reused);
    EXPECT_EQ(second->reused, c.same_origin);
  }
}

TEST(TlsChannel, OneSessionResumesEveryConnectionUntilANewerOneComes) {
  // OpenSSL takes a TLS 1.3 session as used up once a handshake resumed it; a burst of new
  // connections would then handshake in full until the next ticket has been read.
  for (const int max_version : {0, TLS1_2_VERSION}) {
    SCOPED_TRACE(max_version);
    TlsServer server(pki().leaf, answer, TlsServerOptions{.max_version = max_version});
    SessionCache sessions;
    const std::string key = origin(server.port());
    {
      Client client(server.port(), sessions);
      ASSERT_FALSE(client.handshake("localhost", false, key));
      client.exchange();
    }
    for (int i = 0; i < 3; ++i) {
      // Handshakes only: nothing is read after them, so no newer TLS 1.3 ticket comes in.
      Client client(server.port(), sessions);
      ASSERT_FALSE(client.handshake("localhost", false, key));
      EXPECT_TRUE(client.channel().resumed()) << i;
    }
  }
}

TEST(TlsChannel, FailedHandshakeForgetsTheOfferedSession) {
  SessionCache sessions;
  TlsServer good(pki().leaf, answer);
  const std::string key = "upstream.example:443";
  {
    Client client(good.port(), sessions);
    ASSERT_FALSE(client.handshake("localhost", false, key));
    client.exchange();
  }
  ASSERT_NE(sessions.find(key), nullptr);

  TlsServer bad(pki().self_signed, answer);
  Client client(bad.port(), sessions);
  EXPECT_TRUE(client.handshake("localhost", false, key));
  EXPECT_EQ(sessions.find(key), nullptr);
}

TEST(TlsChannel, RefusesTls11) {
  TlsServer server(pki().leaf, answer,
                   TlsServerOptions{.min_version = TLS1_1_VERSION, .max_version = TLS1_1_VERSION});
  SessionCache sessions;
  Client client(server.port(), sessions);
  const error_code ec = client.handshake("localhost", false, origin(server.port()));
  EXPECT_TRUE(ec);
  EXPECT_NE(client.channel().failure().find("protocol"), std::string::npos)
      << client.channel().failure();
  client.drop_channel();
  client.socket().close();
  const auto seen = server.seen(0);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->handshake_ok);
}

TEST(TlsChannel, PeerThatHangsUpInTheHandshakeIsNamed) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  SessionCache sessions;
  Client client(acceptor.local_endpoint().port(), sessions);
  asio::ip::tcp::socket peer = acceptor.accept();
  peer.shutdown(asio::socket_base::shutdown_send);  // an end, not a reset: the socket stays open
  EXPECT_EQ(client.handshake("localhost", false, "localhost:1"), asio::error::eof);
  EXPECT_EQ(client.channel().failure(), "TLS handshake failed: connection closed by the peer");
}

TEST(TlsChannel, HandshakeEndsWhenTheCallerGivesUp) {
  enum class How { Close, Cancel, CancellationSlot };
  for (const How how : {How::Close, How::Cancel, How::CancellationSlot}) {
    SCOPED_TRACE(static_cast<int>(how));
    TlsServer server(pki().leaf, answer, TlsServerOptions{.handshake = false});
    SessionCache sessions;
    Client client(server.port(), sessions);

    asio::cancellation_signal cancel;
    asio::steady_timer timer(client.io(), 100ms);
    timer.async_wait([&](error_code) {
      if (how == How::Close) client.socket().close();
      if (how == How::Cancel) client.socket().cancel();
      if (how == How::CancellationSlot) cancel.emit(asio::cancellation_type::terminal);
    });
    std::optional<error_code> result;
    asio::co_spawn(
        client.io(), client.channel().handshake("localhost", false, "localhost:1"),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, error_code ec) {
          if (e) std::rethrow_exception(e);
          result = ec;
        }));
    const auto start = std::chrono::steady_clock::now();
    client.io().run();
    // Not a measure of speed: the server would hold the connection for 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, asio::error::operation_aborted) << result->message();
  }
}

TEST(TlsChannel, ClosedSocketIsNeverTouchedAgain) {
  TlsServer server(pki().leaf, [](SSL*, TlsSeen&) {});
  SessionCache sessions;
  Client client(server.port(), sessions);
  ASSERT_FALSE(client.handshake("localhost", false, origin(server.port())));
  const int fd = client.socket().native_handle();
  client.socket().close();

  // The descriptor goes to the next socket made; the channel must not write there.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  char buf[16];
  EXPECT_EQ(client.run(client.channel().read_some(buf, sizeof buf)).first,
            asio::error::operation_aborted);
  EXPECT_EQ(client.write({"GET / HTTP/1.1\r\n\r\n"}), asio::error::operation_aborted);
  client.drop_channel();
  const int reused = pair[0] == fd ? pair[1] : pair[1] == fd ? pair[0] : -1;
  if (reused >= 0) {
    EXPECT_EQ(::recv(reused, buf, sizeof buf, MSG_DONTWAIT), -1) << "the channel wrote to it";
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(TlsChannel, WriteToAClosedPeerIsAnErrorNotASignal) {
  // The default action of SIGPIPE ends the process: a write that raised it fails this test.
  std::signal(SIGPIPE, SIG_DFL);
  TlsServer server(pki().leaf, [](SSL*, TlsSeen&) {});  // closes as soon as the handshake is done
  SessionCache sessions;
  Client client(server.port(), sessions);
  ASSERT_FALSE(client.handshake("localhost", false, origin(server.port())));
  ASSERT_TRUE(server.seen(0));
  std::this_thread::sleep_for(20ms);  // the server's FIN arrives

  const error_code ec = client.write({kRequestHead, std::string(4 << 20, 'b')});
  EXPECT_TRUE(ec == asio::error::broken_pipe || ec == asio::error::connection_reset)
      << ec.message();
  EXPECT_NE(client.channel().failure().find("TLS write failed"), std::string::npos)
      << client.channel().failure();
}

}  // namespace
}  // namespace velmoran::upstream::tls
