// zelkor-devserver: serves a content folder on 127.0.0.1 until it is
// interrupted or its standard input closes.
//
//   zelkor-devserver [--root DIR] [--prefix /cdn]... [--account-api]
//
// --account-api also serves the account and launcher API (AccountApi): the
// channel "live" at version 0.0.1 with its manifest at /live/manifest.json.
//
// Prints "listening on http://127.0.0.1:{port}" once it accepts requests.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "zelkor/devserver/account_api.h"
#include "zelkor/devserver/server.h"

int main(int argc, char** argv) {
  zelkor::devserver::ServerOptions options;
  bool prefixes_given = false;
  bool account_api = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--account-api") {
      account_api = true;
    } else if ((arg == "--root" || arg == "--prefix") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--root") {
        options.content_root = value;
      } else {
        if (!prefixes_given) options.content_prefixes.clear();
        prefixes_given = true;
        options.content_prefixes.push_back(value);
      }
    } else {
      std::fprintf(stderr, "usage: zelkor-devserver [--root DIR] [--prefix /cdn]... [--account-api]\n");
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread started below inherits the mask

  auto server = zelkor::devserver::Server::start(options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  if (account_api) zelkor::devserver::AccountApi::install(**server);
  std::printf("listening on %s\n", (*server)->url().c_str());
  std::fflush(stdout);

  // Standard input closing (the test that started us went away) stops us too.
  std::thread([] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();

  int received = 0;
  sigwait(&signals, &received);
  (*server)->stop();
  return 0;
}
