#pragma once

// The drivers the X tests run take one JSON request a line on standard input and answer each with one JSON line on
// standard output; the end of their input ends the program. A line that is not JSON reaches `answer` as a discarded
// value, which no request matches.

#include <QCoreApplication>
#include <QSocketNotifier>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

namespace velmora::ui::desktop::pages::tools {

inline void answer_json_lines(QCoreApplication& app, std::function<nlohmann::json(const nlohmann::json&)> answer) {
  auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
  auto pending = std::make_shared<std::string>();
  QObject::connect(input, &QSocketNotifier::activated, &app, [input, pending, answer = std::move(answer), &app] {
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
      input->setEnabled(false);
      app.quit();
      return;
    }
    pending->append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending->find('\n')) != std::string::npos;) {
      const nlohmann::json request = nlohmann::json::parse(pending->substr(0, end), nullptr, false);
      pending->erase(0, end + 1);
      std::cout << answer(request).dump() << std::endl;
    }
  });
}

}  // namespace velmora::ui::desktop::pages::tools
