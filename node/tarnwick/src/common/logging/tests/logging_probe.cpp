// Test probe: sets up the node's logging from its arguments, then follows commands on standard input:
//   log <level> <target> <message...>   reload <text>   sleep <ms>
// A failed set-up prints the error on standard error and exits 1, as the node does.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tarnwick/logging/logging_setup.hpp"
#include "velmora/log/log.hpp"

int main(int argc, char** argv) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  tarnwick::logging::LoggingSettings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--console-log-level") settings.console_log_level = value;
    if (name == "--file-log-level") settings.file_log_level = value;
    if (name == "--file-log-dir") settings.file_log_dir = value;
    if (name == "--file-log-size") settings.file_log_size = std::stoull(value);
    if (name == "--file-log-count") settings.file_log_count = std::stoull(value);
  }
  VELMORA_LOG_ERROR("CORE", "logged before the set-up");
  auto ready = tarnwick::logging::init_logging(settings);
  if (!ready) {
    std::fprintf(stderr, "%s\n", ready.error().debug_text().c_str());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "log") {
      std::string level_text;
      std::string target;
      words >> level_text >> target;
      std::string message;
      std::getline(words, message);
      if (!message.empty() && message.front() == ' ') message.erase(0, 1);
      const auto level = velmora::log::parse_level(level_text).value_or(velmora::log::Level::Info);
      velmora::log::write(level, target, {}, 0, message, {});
    } else if (command == "reload") {
      std::string text;
      std::getline(words, text);
      if (!text.empty() && text.front() == ' ') text.erase(0, 1);
      tarnwick::logging::log_reload_sender()->send(text);
      // The reloader is a thread of its own; give it the moment it needs before the next command.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    } else if (command == "sleep") {
      int ms = 0;
      words >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (command == "file-level") {
      std::printf("file-level=%s\n", tarnwick::logging::current_file_log_level().value_or("(none)").c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
