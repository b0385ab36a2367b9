#include <fmt/core.h>

int main() {
    fmt::print(stderr, "pelliwarp: no commands yet\n");
    return 1;
}
