// stub_server: the stand-in for the Kestrum server program inside the test image of the local
// first-aid environment. A static executable, so it runs in an image made of a few host files.
//
// Listens on all addresses, port $HTTP_PORT (8000 when unset), and answers every request with
// status 200 and the JSON body "[]": an empty list of management serial numbers, which is what
// the status probe's GET /dorvik/status needs to see the server as up. One request per
// connection. Prints one line when it listens; runs until killed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
  const char* port_text = std::getenv("HTTP_PORT");
  const int port = port_text && *port_text ? std::atoi(port_text) : 8000;
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  if (server < 0) return 1;
  int on = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server, 16) != 0) {
    std::perror("stub_server");
    return 1;
  }
  std::printf("stub_server listening on %d\n", port);
  std::fflush(stdout);
  static const char kAnswer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\n[]";
  while (true) {
    int client = ::accept(server, nullptr, nullptr);
    if (client < 0) continue;
    // Read the request head (up to the blank line, or whatever arrives first).
    char buf[4096];
    std::size_t got = 0;
    while (got < sizeof buf - 1) {
      ssize_t n = ::read(client, buf + got, sizeof buf - 1 - got);
      if (n <= 0) break;
      got += std::size_t(n);
      buf[got] = '\0';
      if (std::strstr(buf, "\r\n\r\n")) break;
    }
    ssize_t ignored = ::write(client, kAnswer, sizeof kAnswer - 1);
    (void)ignored;
    ::close(client);
  }
}
