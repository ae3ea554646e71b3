#include <hadrel_util/log.hpp>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace hadrel::util {
namespace log_facade_test {

class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> records() {
    std::lock_guard guard(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + " " +
                       std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> records_;
};

TEST(LogFacade, BindsExistingAndLaterTargetsToTheSinks) {
  const auto early = logger("test::facade.early");
  EXPECT_EQ(logger("test::facade.early"), early);
  EXPECT_NE(logger("test::facade.other"), early);
  EXPECT_TRUE(spdlog::default_logger()->sinks().empty()) << "the stock default logger writes to stdout";

  set_log_sinks({}, spdlog::level::info);
  early->info("dropped before sinks {}", 1);

  auto first = std::make_shared<RecordingSink>();
  set_log_sinks({first}, spdlog::level::info);
  early->info("kept {}", 2);
  early->debug("too verbose");
  logger("test::facade.late")->warn("late {}", 3);
  EXPECT_EQ(first->records(),
            (std::vector<std::string>{"test::facade.early kept 2", "test::facade.late late 3"}));

  auto second = std::make_shared<RecordingSink>();
  set_log_sinks({second}, spdlog::level::debug);
  early->debug("now visible");
  EXPECT_EQ(first->records().size(), 2u) << "rebinding detaches the old sinks";
  EXPECT_EQ(second->records(), (std::vector<std::string>{"test::facade.early now visible"}));

  set_log_sinks({}, spdlog::level::off);
}

}  // namespace log_facade_test
}  // namespace hadrel::util
