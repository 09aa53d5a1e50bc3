// GlimmerDeck: the back end of a desktop photo-library manager.
#include <iostream>
#include <string>

#include "app/logging.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  using namespace glimmerdeck;
  app::start_logging();
  std::shared_ptr<AppState> state;
  try {
    state = app::setup();
  } catch (const AppError& e) {
    app::log_panic(e.printed());
    std::cerr << e.printed() << "\n";
    return 1;
  }
  // Serve until standard input closes.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
