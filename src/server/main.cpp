#include <clocale>

#include "server/entry.hpp"

int main(int argc, char** argv) {
    // Paths and arguments are bytes; text conversions in the libraries assume UTF-8.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    return server::main(argc, argv);
}
