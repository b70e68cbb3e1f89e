#include "app/app.hpp"

int main(int argc, char** argv) {
  return velmoran::app::run_app(argc, argv);
}
