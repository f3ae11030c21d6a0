// A stand-in for the mail program: writes what it was started with to
// "$KEEPLINE_ROOT/mail/started" (its uid on the first line, then each
// argument after argv[0] followed by a NUL) and ends. When the recipients are
// "hang" it waits first until "$KEEPLINE_ROOT/mail/release" exists (at most
// 20 seconds), to play a mail program that does not end in time. What
// arrives on its standard input goes to "$KEEPLINE_ROOT/mail/stdin". When the
// recipients are "fail" it says so on standard error and ends with code 5.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* root = std::getenv("KEEPLINE_ROOT");
  if (!root) return 2;
  const std::string folder = std::string(root) + "/mail";
  if (argc > 1 && std::string(argv[1]) == "hang") {
    for (int i = 0; i < 200 && access((folder + "/release").c_str(), F_OK) != 0; ++i) usleep(100 * 1000);
  }
  {
    std::ofstream in(folder + "/stdin", std::ios::binary);
    char buffer[256];
    ssize_t n;
    while ((n = read(0, buffer, sizeof buffer)) > 0) in.write(buffer, n);
  }
  const std::string temp = folder + "/started.tmp";
  {
    std::ofstream out(temp, std::ios::binary);
    out << getuid() << "\n";
    for (int i = 1; i < argc; ++i) out << argv[i] << '\0';
  }
  std::rename(temp.c_str(), (folder + "/started").c_str());
  if (argc > 1 && std::string(argv[1]) == "fail") {
    std::fprintf(stderr, "Mailnote: mail to 127.0.0.1:25 not sent: 550 refused\n");
    return 5;
  }
  return 0;
}
