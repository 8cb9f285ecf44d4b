// zelkor-launcher: the desktop launcher. It takes no arguments and reads no
// environment variables of its own.
#include "zelkor/launcher/startup.h"

int main() {
  zelkor::launcher::start_app();
  return 0;
}
