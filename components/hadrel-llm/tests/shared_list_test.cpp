#include <hadrel_llm/shared_list.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace hadrel::llm {
namespace shared_list_test {

TEST(SharedList, CopiesShareAndEditsStayWithTheirOwner) {
  SharedList<int> empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.get(), std::vector<int>{});

  SharedList<int> first = std::vector<int>{1, 2, 3};
  const int* held = first.get().data();
  SharedList<int> second = first;
  EXPECT_EQ(second.get().data(), held);  // shared, not copied

  second.edit().push_back(4);  // copied first: `first` still reads its own list
  EXPECT_EQ(first, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(second, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(first.get().data(), held);

  const int* own = second.get().data();
  second.edit()[0] = 9;  // the only owner edits in place
  EXPECT_EQ(second.get().data(), own);
  EXPECT_EQ(second[0], 9);
  EXPECT_EQ(second.front(), 9);
  EXPECT_EQ(second.back(), 4);
  EXPECT_EQ(second.size(), 4u);
  EXPECT_FALSE(first == second);

  empty.edit().push_back(7);
  EXPECT_EQ(empty, std::vector<int>{7});
}

TEST(SharedList, AHandedInListIsReadInPlaceAndNeverChanged) {
  const auto table = std::make_shared<const std::vector<int>>(std::vector<int>{1, 2});
  SharedList<int> list(table);
  EXPECT_EQ(list.get().data(), table->data());  // read in place, not copied

  // Even as its only reader besides the holder, a list edits a copy of its own.
  list.edit().push_back(3);
  EXPECT_EQ(*table, (std::vector<int>{1, 2}));
  EXPECT_EQ(list, (std::vector<int>{1, 2, 3}));
  const int* own = list.get().data();
  list.edit()[0] = 9;  // that copy is its own: edited in place
  EXPECT_EQ(list.get().data(), own);

  SharedList<int> last(std::make_shared<const std::vector<int>>(std::vector<int>{5}));
  last.edit().push_back(6);  // the only owner of a handed-in list still copies it
  EXPECT_EQ(last, (std::vector<int>{5, 6}));
}

}  // namespace shared_list_test
}  // namespace hadrel::llm
