#include "app/app.hpp"

#ifdef VELMORAN_JEMALLOC
// jemalloc reads this at start-up. Its purging is otherwise driven by later allocations, so after
// a burst of long conversations an idle router would keep their pages for good; a background
// thread hands them back to the system once they have been unused for the decay time.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true";
}
#endif

int main(int argc, char** argv) {
  return velmoran::app::run_app(argc, argv);
}
