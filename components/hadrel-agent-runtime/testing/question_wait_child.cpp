// Asks one durable question in a fresh data directory and then waits for
// ever, so that a test can kill it with SIGKILL while the question waits.
// Usage: question_wait_child <database path>
// Prints "waiting <wait id>" once the question is recorded and live.
#include <cstdio>
#include <iostream>
#include <string>

#include <hadrel_agent_runtime/question_registry.hpp>

#include "../tests/question_store.hpp"

int main(int argc, char** argv) {
  using namespace hadrel;
  namespace qs = agent_runtime::question_store;
  if (argc != 2) return 2;
  const std::string path = argv[1];
  auto conn = db::migrate_main_store(path);
  if (!conn) {
    std::cerr << conn.error().text() << "\n";
    return 1;
  }
  if (auto seeded = qs::seed(*conn); !seeded.empty()) {
    std::cerr << seeded << "\n";
    return 1;
  }
  const auto input = qs::question_wait();
  auto wait = agent_runtime::create_question_wait(*conn, input, qs::state_version(*conn), input.resume_key);
  if (!wait) {
    std::cerr << wait.error().text() << "\n";
    return 1;
  }
  auto handle = agent_runtime::register_pending_question(wait->resume_key, wait->session_id);
  agent_runtime::bind_question(wait->resume_key, {path, wait->wait_id, wait->session_id});
  std::cout << "waiting " << wait->wait_id << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
