// The reply store as the network port reads it: counts that tell a newer reply from an
// older one, and the filter widths the radio reports.
#include "reply_store.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

namespace {

void put(reply_store& store, std::string_view word, std::string_view data) {
  const std::lock_guard<std::mutex> lock(store.guard);
  store.put_locked(word, data);
}

TEST(ReplyStore, CountsEachReply) {
  reply_store store;
  EXPECT_EQ(store.get("FA").count, 0u) << "never reported";
  put(store, "FA", "00007040000");
  put(store, "FA", "00007040010");
  stored_reply fa = store.get("FA");
  EXPECT_EQ(fa.data, "00007040010");
  EXPECT_EQ(fa.count, 2u);
  put(store, "FA", "00014060000");
  EXPECT_EQ(store.get("FA").count, 3u);
}

TEST(ReplyStore, KeepsTheFilterLinesBandwidthAndLearnsEachFiltersWidthInItsMode) {
  reply_store store;
  put(store, "FW", "270011");  // no mode reported yet: whose filter is this?
  put(store, "MD", "3");
  put(store, "FW", "040031");  // extended: 400 Hz, filter 3, in CW
  put(store, "FW", "2700");    // basic: no filter number
  put(store, "FW", "0x0020");  // not a width
  put(store, "MD", "2");
  put(store, "FW", "230021");  // USB's filter 2
  EXPECT_EQ(store.FW, "2300");
  EXPECT_EQ(store.filter_width(3, 3), 400);
  EXPECT_EQ(store.filter_width(2, 2), 2300);
  EXPECT_EQ(store.filter_width(2, 3), std::nullopt) << "each mode has filters of its own";
  EXPECT_EQ(store.filter_width(3, 1), std::nullopt);
  EXPECT_EQ(store.filter_width(3, 0), std::nullopt);
  EXPECT_EQ(store.filter_width(3, 5), std::nullopt);
  put(store, "FW", "0x0020");
  EXPECT_EQ(store.FW, "0x00");
}

TEST(ReplyStore, DropsWordsItDoesNotKeepAndCutsOverlongData) {
  reply_store store;
  const std::lock_guard<std::mutex> lock(store.guard);
  EXPECT_FALSE(store.put_locked("K2", "2"));
  EXPECT_FALSE(store.put_locked("fa", "00007040000")) << "words are case-sensitive";
  EXPECT_TRUE(store.put_locked("IF", std::string(150, '5')));
  EXPECT_EQ(store.IF, std::string(reply_store::max_data, '5'));
}

TEST(ReplyStore, ItsDescriptorWakesAReaderAfterEveryStore) {
  reply_store store;
  const int fd = store.stored_fd();
  ASSERT_GE(fd, 0);
  pollfd wait{fd, POLLIN, 0};
  EXPECT_EQ(poll(&wait, 1, 0), 0) << "nothing stored yet";
  put(store, "SM", "0005");
  EXPECT_EQ(poll(&wait, 1, 0), 1);
  char drained[8];
  EXPECT_GT(read(fd, drained, sizeof drained), 0);
  EXPECT_EQ(poll(&wait, 1, 0), 0);
}

}  // namespace
