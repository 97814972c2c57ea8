// set_named_event <name>: sets the named event <name> of this user when some
// process holds it (exit 0); exits 1 when there is no such event.
#include <stdio.h>

#include "platform/named_event.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: set_named_event <name>\n");
    return 2;
  }
  platform::NamedEvent event;
  if (!event.OpenExisting(argv[1]))
    return 1;
  return event.Set() ? 0 : 1;
}
