#include "cli/main_flow.h"

int main(int argc, char** argv) {
  return quorvel::cli::async_main(argc, argv);
}
