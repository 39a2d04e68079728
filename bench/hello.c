/* The floor for greeter: the same twelve bytes in one write, from a statically linked program. */
#include <unistd.h>

int main(void) {
  (void)!write(1, "Hello World\n", 12);
  return 0;
}
