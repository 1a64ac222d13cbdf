#include "host/command_line.hpp"

int main(int argc, char** argv) {
  auto program = vantorel_host::installed_program();
  return vantorel_host::main_entry(argc, argv, program);
}
