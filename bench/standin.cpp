// A stand-in process for the scan benchmark: it carries whatever argv it was started with, in
// whatever folder, holding whatever sockets it inherited, and waits to be killed.
#include <unistd.h>

int main() {
    for (;;) pause();
}
