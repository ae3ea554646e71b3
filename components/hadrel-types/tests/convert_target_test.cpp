#include <hadrel_types/convert_target.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hadrel::types {
namespace {

TEST(ConvertTarget, NamesInOrdinalOrderAndDisplayedBare) {
  std::vector<std::string> names;
  for (ConvertTarget target : kConvertTargets) {
    EXPECT_EQ(fmt::format("{}", target), convert_target_name(target));
    names.emplace_back(convert_target_name(target));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"pdf", "docx", "xlsx", "pptx", "html", "md", "txt", "png", "jpg"}));
  EXPECT_EQ(fmt::format("[{:>8}]", ConvertTarget::md), "[md]");
  EXPECT_EQ(fmt::format("to={:.1}", ConvertTarget::jpg), "to=jpg");
}

}  // namespace
}  // namespace hadrel::types
