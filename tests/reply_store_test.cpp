// The reply store as the network port reads it: counts that tell a newer reply from an
// older one, and the filter widths the radio reports.
#include "controller/reply_store.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

namespace {

using namespace k2term;

void put(reply_store& store, std::string_view word, std::string_view data) {
  const std::lock_guard<std::mutex> lock(store.guard);
  store.put_locked(word, data);
}

TEST(ReplyStore, CountsEachReply) {
  reply_store store;
  EXPECT_EQ(store.get("FA").count, 0u) << "never reported";
  put(store, "FA", "00007040000");
  put(store, "FA", "00007040010");
  k2term::stored_reply fa = store.get("FA");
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
  EXPECT_FALSE(store.put_locked("AI", "2"));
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

// The network port and the keyer each wait on a descriptor of their own: one draining its
// wake-up must not take the other's.
TEST(ReplyStore, EachReaderHasADescriptorOfItsOwn) {
  reply_store store;
  const int port = store.stored_fd();
  const int keyer = store.stored_fd();
  ASSERT_GE(port, 0);
  ASSERT_GE(keyer, 0);
  ASSERT_NE(port, keyer);
  put(store, "KY", "0");
  char drained[8];
  EXPECT_GT(read(port, drained, sizeof drained), 0);
  pollfd wait{keyer, POLLIN, 0};
  EXPECT_EQ(poll(&wait, 1, 0), 1) << "the keyer's wake-up went with the port's";
}

// After a return of the line nothing stored answers for the radio, counts go on growing so a
// reader's remembered count stays meaningful, and each marker (and each room answer of the
// keyer) remembers the refusals before it.
TEST(ReplyStore, ANewGenerationEmptiesTheStoreAndMarkersCountRefusals) {
  reply_store store;
  put(store, "MD", "3");
  put(store, "FW", "040031");
  put(store, "ID", "017");
  {
    const std::lock_guard<std::mutex> lock(store.guard);
    store.put_refusal_locked();
  }
  put(store, "ID", "017");
  EXPECT_EQ(store.refusals_before("ID", 1), 0u);
  EXPECT_EQ(store.refusals_before("ID", 2), 1u);
  EXPECT_EQ(store.refusals_before("ID", 3), std::nullopt) << "not come yet";
  EXPECT_EQ(store.refusals_before("FA", 1), std::nullopt) << "not a marker";
  EXPECT_EQ(store.get("MD").generation, 1u);

  {
    const std::lock_guard<std::mutex> lock(store.guard);
    store.new_generation_locked();
  }
  EXPECT_EQ(store.generation(), 2u);
  EXPECT_EQ(store.MD, "");
  EXPECT_EQ(store.filter_width(3, 3), std::nullopt);
  const k2term::stored_reply md = store.get("MD");
  EXPECT_EQ(md.count, 1u);
  EXPECT_EQ(md.generation, 1u) << "the newest reply is from the old line";
  put(store, "MD", "2");
  EXPECT_EQ(store.get("MD").count, 2u);
  EXPECT_EQ(store.get("MD").generation, 2u);

  for (int i = 0; i < 300; ++i) put(store, "ID", "017");
  EXPECT_EQ(store.refusals_before("ID", 2), std::nullopt) << "too old to remember";
  EXPECT_EQ(store.refusals_before("ID", 302), 1u);

  // The keyer's room answers remember them too, so that two around a text tell its fate.
  put(store, "KY", "0");
  {
    const std::lock_guard<std::mutex> lock(store.guard);
    store.put_refusal_locked();
  }
  put(store, "KY", "0");
  EXPECT_EQ(store.refusals_before("KY", 1), 1u);
  EXPECT_EQ(store.refusals_before("KY", 2), 2u);
}

}  // namespace
