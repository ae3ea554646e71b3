#include <hadrel_llm/json_lookup.hpp>

#include <gtest/gtest.h>

namespace hadrel::llm {
namespace json_lookup_test {

// Agrees with nlohmann's json_pointer wherever that one finds a value, and
// finds nothing where it would throw or report absence.
TEST(JsonLookup, AgreesWithJsonPointer) {
  const auto doc = nlohmann::json::parse(
      R"({"usage":{"output_tokens_details":{"reasoning_tokens":7}},"a/b":{"m~n":1},"list":[10,{"x":2}],"":3})");
  for (const char* pointer : {"", "/usage", "/usage/output_tokens_details/reasoning_tokens", "/usage/missing",
                              "/a~1b/m~0n", "/list/0", "/list/1/x", "/list/2", "/list/01", "/list/-", "/list/x",
                              "/", "/usage/output_tokens_details/reasoning_tokens/deeper", "/a~2b"}) {
    const nlohmann::json* expected = nullptr;
    try {
      const nlohmann::json::json_pointer ptr(pointer);
      if (doc.contains(ptr)) expected = &doc.at(ptr);
    } catch (const nlohmann::json::exception&) {
    }
    const nlohmann::json* found = json_at_pointer(doc, pointer);
    EXPECT_EQ(found, expected) << pointer;
  }
}

}  // namespace json_lookup_test
}  // namespace hadrel::llm
