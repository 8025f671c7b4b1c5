#include <cstdio>
#include <cstdlib>

#include "lib.h"
#include "shell/embedded.h"

int main(int argc, char** argv) {
  namespace embedded = quorel::shell::embedded;
  const int code = quorel::run(argc, argv, {embedded::assets, embedded::asset_count});
  // Task threads may still be inside a request; ending here without running static destructors
  // keeps them from touching torn-down state and makes the exit code certain.
  std::fflush(nullptr);
  std::quick_exit(code);
}
