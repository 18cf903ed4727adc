#include <cstdio>

int main() {
    std::puts("Quorvalune 1.10.0");
    return 0;
}
