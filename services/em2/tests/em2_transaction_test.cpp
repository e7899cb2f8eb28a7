// Transactions and the transaction pool: identifiers, handles and their
// generations, set, wait and close, and dispatch through the loop when the
// pool has an event provider.
#include <atomic>
#include <thread>

#include "em2_processor_fixture.h"

namespace em2_proc {
namespace {

// Drives transactions through their life: create gives an object with an identifier, open gives it
// a 32-bit handle, set stores one result, wait and get-result go by the handle, and close ends the
// handle but leaves the object for a later open. The tests on this fixture make a pool without an
// owner, so a set is seen directly by whoever waits. The later fixture takes the pool its loop
// owns, where a set becomes an event and the steps attached under the handle run only when the
// loop does. Refusals are checked by return code and, for some, by the printed text.
struct Em2ProcessorTransactions : Em2ProcessorBed {
  // A pool of the calling thread (no owner: sync events only).
  void MakeThreadPool(QelCfgWord* configuration = nullptr) {
    ASSERT_EQ(qel2::TransactionPoolCreate(nullptr, 0, configuration, &pool), 0u);
    // TransactionCreate takes the address of a pointer to the pool, not the pool itself, so
    // Create() passes &slot.
    slot = pool;
  }
  // Destroys the pool together with whatever transactions a test left in it, before the base
  // fixture is torn down.
  void TearDown() override {
    if (pool != nullptr) {
      EXPECT_EQ(qel2::TransactionPoolDestroy(nullptr, pool), 0u);
    }
    Em2ProcessorBed::TearDown();
  }
  QelEm2Transaction* Create() {
    QelEm2Transaction* transaction = nullptr;
    EXPECT_EQ(qel2::TransactionCreate(&slot, nullptr, nullptr, &transaction), 0u);
    return transaction;
  }
  QelEm2TransactionPool* pool = nullptr;
  void* slot = nullptr;
};

TEST_F(Em2ProcessorTransactions, IdentifiersCountFromZeroAndThe33rdDoublesTheArray) {
  MakeThreadPool();
  std::vector<QelEm2Transaction*> made;
  // Identifiers 0 to 31 fill the first 32 entries; the 33rd create, identifier 32, needs the
  // growth to 64.
  for (int i = 0; i < 33; ++i) made.push_back(Create());
  EXPECT_EQ(made[0]->identifier, 0u);
  EXPECT_EQ(made[1]->identifier, 1u);
  EXPECT_EQ(made[32]->identifier, 32u);
  EXPECT_EQ(pool->capacity, 64u);
  QelEm2Transaction* found = nullptr;
  // Identifier 17 was made before the array grew, so this also shows that the growth kept the
  // existing entries.
  ASSERT_EQ(qel2::TransactionGetByID(pool, 17, &found), 0u);
  EXPECT_EQ(found, made[17]);
  // A destroyed identifier is gone; the next one is new, never reused.
  EXPECT_EQ(qel2::TransactionDestroy(nullptr, pool, made[17]), 0u);
  EXPECT_EQ(qel2::TransactionGetByID(pool, 17, &found), ECAT_E_ENTRYEMPTY);
  EXPECT_EQ(Create()->identifier, 33u);
  // A configured capacity; a transaction of that other pool is not this
  // pool's to destroy.
  QelEm2TransactionPool* small = nullptr;
  ASSERT_EQ(qel2::TransactionPoolCreate(nullptr, 0, MakePool(0xC, {qel2::NewValueItem(0xC01, 2)}), &small), 0u);
  void* smallSlot = small;
  QelEm2Transaction* other = nullptr;
  ASSERT_EQ(qel2::TransactionCreate(&smallSlot, nullptr, nullptr, &other), 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(qel2::TransactionDestroy(nullptr, pool, other), ECAT_E_ENTRYEMPTY);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to destroy Transaction: 0x8805 (Entry content is empty. No additional items could be retrieved)\r\n");
  EXPECT_EQ(small->capacity, 2u);
  // TearDown knows only `pool`, so this one is destroyed here, with `other` still in it because
  // its destroy was refused.
  EXPECT_EQ(qel2::TransactionPoolDestroy(nullptr, small), 0u);
}

TEST_F(Em2ProcessorTransactions, BadHandlesAndArgumentsGetTheirCodes) {
  MakeThreadPool();
  QelEm2Transaction* transaction = nullptr;
  // An empty slot is a case apart from no slot at all; both give the same code and message, hence
  // the text twice in the capture.
  void* none = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(qel2::TransactionCreate(nullptr, nullptr, nullptr, &transaction), ECAT_E_BADOBJECT);
  EXPECT_EQ(qel2::TransactionCreate(&none, nullptr, nullptr, &transaction), ECAT_E_BADOBJECT);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to find Transaction Pool.\rFailed to find Transaction Pool.\r");
  // With a good slot but nowhere to store the transaction, the code is a different one from that
  // for a missing pool.
  EXPECT_EQ(qel2::TransactionCreate(&slot, nullptr, nullptr, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(qel2::TransactionGetByID(pool, 0, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(qel2::TransactionGetByID(nullptr, 0, &transaction), ECAT_E_INVALIDARG);
  EXPECT_EQ(qel2::TransactionGetByID(pool, 99, &transaction), ECAT_E_ENTRYEMPTY);
  EXPECT_EQ(qel2::TransactionOpen(nullptr, nullptr, nullptr, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(qel2::TransactionSet(nullptr, 0), ECAT_E_INVALIDPOINTER);
  // Captured only to keep the messages of the refused calls out of the test's output; the text is
  // not compared.
  testing::internal::CaptureStdout();
  EXPECT_EQ(qel2::TransactionWait(0, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(qel2::TransactionWait(0x12345678, 0), ECAT_E_INVALIDARG) << "not a transaction's handle";
  EXPECT_EQ(qel2::TransactionClose(nullptr, pool, 0), ECAT_E_INVALIDARG);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(qel2::TransactionPoolDestroy(nullptr, nullptr), ECAT_E_INVALIDPOINTER);

  // A set before the open has nothing to set; a second open is refused.
  transaction = Create();
  EXPECT_EQ(qel2::TransactionSet(transaction, 1), ECAT_E_INVALIDARG);
  uint32_t handle = 0, again = 0;
  ASSERT_EQ(qel2::TransactionOpen(transaction, nullptr, nullptr, &handle), 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(qel2::TransactionOpen(transaction, nullptr, nullptr, &again), ECAT_E_INVALIDARG);
  // ID 0 also shows that the refused creates above used up no identifier.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Transaction with ID 0 is already opened\n");
}

TEST_F(Em2ProcessorTransactions, ASecondSetIsRefusedAndAProcessingOneCannotClose) {
  MakeThreadPool();
  QelEm2Transaction* transaction = Create();
  uint32_t handle = 0;
  ASSERT_EQ(qel2::TransactionOpen(transaction, nullptr, nullptr, &handle), 0u);
  EXPECT_EQ(handle >> 28, 0xCu) << "a 32-bit word of its own family";
  ASSERT_EQ(qel2::TransactionSet(transaction, 0x11), 0u);
  // A time-out of 0 leaves no time for waiting, so success here means the set was remembered.
  EXPECT_EQ(qel2::TransactionWait(handle, 0), 0u) << "set before the wait: at once";
  testing::internal::CaptureStdout();
  EXPECT_EQ(qel2::TransactionSet(transaction, 0x22), ECAT_E_BADOBJECT);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Transaction with ID 0 is already set. Transaction can't be set twice\n");
  // The refused second set left the first result, 0x11, in place.
  EXPECT_EQ(qel2::TransactionGetResult(handle), 0x11u);

  // Reopened with a new handle, the old one is refused; the close callback
  // hears the handle it closed.
  static std::vector<uint32_t> closed;
  // The vector is static so that the lambda can reach it without a capture and still convert to a
  // plain function pointer; it outlives the test body, so a repeated run has to empty it first.
  closed.clear();
  auto onClose = [](uint32_t h, void*) { closed.push_back(h); };
  // Goes in as the handle to replace and comes back as the new one.
  uint32_t reopened = handle;
  ASSERT_EQ(qel2::TransactionReopen(nullptr, pool, &reopened, onClose, nullptr), 0u);
  EXPECT_NE(reopened, handle);
  EXPECT_EQ(qel2::TransactionGetResult(handle), ECAT_E_INVALIDARG);
  // Set by hand to put the transaction in the state where a close is refused; it must be 0 again
  // before the close below can succeed.
  transaction->processing = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(qel2::TransactionClose(nullptr, pool, reopened), ECAT_E_BUSY);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Transaction with ID 0 is processing and can't be closed\r\n");
  EXPECT_EQ(transaction->handle, reopened) << "kept open";
  transaction->processing = 0;
  EXPECT_EQ(qel2::TransactionClose(nullptr, pool, reopened), 0u);
  // Exactly one entry: the refused close did not call the callback.
  EXPECT_EQ(closed, std::vector<uint32_t>{reopened});
}

// A closed handle's slot is used again only under a new generation: the old
// word never names the new opening.
TEST_F(Em2ProcessorTransactions, AStaleHandleIsRefusedAfterItsSlotIsReused) {
  MakeThreadPool();
  QelEm2Transaction* transaction = Create();
  uint32_t stale = 0, handle = 0;
  ASSERT_EQ(qel2::TransactionOpen(transaction, nullptr, nullptr, &stale), 0u);
  ASSERT_EQ(qel2::TransactionSet(transaction, 5), 0u);
  ASSERT_EQ(qel2::TransactionClose(nullptr, pool, stale), 0u);
  // The low 12 bits are compared as the slot. They have 4096 values, so 5000 openings are enough
  // for a full round, and the loop stops at the first match. Each handle is closed before the next
  // open because an open transaction refuses a second one; handle is 0 only before the first
  // opening.
  for (int i = 0; i < 5000 && (handle & 0xFFF) != (stale & 0xFFF); ++i) {
    if (handle != 0) {
      ASSERT_EQ(qel2::TransactionClose(nullptr, pool, handle), 0u);
    }
    ASSERT_EQ(qel2::TransactionOpen(transaction, nullptr, nullptr, &handle), 0u);
  }
  ASSERT_EQ(handle & 0xFFF, stale & 0xFFF) << "the slot came round again";
  EXPECT_NE(handle, stale);
  // Accepted although the transaction was set to 5 earlier: a new opening starts unset.
  ASSERT_EQ(qel2::TransactionSet(transaction, 6), 0u);
  EXPECT_EQ(qel2::TransactionGetResult(stale), ECAT_E_INVALIDARG);
  testing::internal::CaptureStdout();
  EXPECT_EQ(qel2::TransactionClose(nullptr, pool, stale), ECAT_E_INVALIDARG);
  testing::internal::GetCapturedStdout();
  // The refused close by the stale handle did not touch the current opening, whose result is still
  // readable.
  EXPECT_EQ(qel2::TransactionGetResult(handle), 6u);
}

TEST_F(Em2ProcessorTransactions, AWaitInAnotherThreadWakesOnTheSet) {
  MakeThreadPool();
  QelEm2Transaction* transaction = Create();
  uint32_t handle = 0;
  ASSERT_EQ(qel2::TransactionOpen(transaction, nullptr, nullptr, &handle), 0u);
  // waited starts at a value that is not success, so the check for 0 can pass only if the wait
  // itself returned 0.
  std::atomic<uint32_t> waited{~0u}, result{0};
  std::thread waiter([&] {
    waited = qel2::TransactionWait(handle, 10'000'000);  // a hang fails, after 10 s
    result = qel2::TransactionGetResult(handle);
  });
  // May run before or after the waiter begins to wait; the wait must succeed in either order.
  ASSERT_EQ(qel2::TransactionSet(transaction, 0x42), 0u);
  // Both values are read only after the join, when the waiter has stored them.
  waiter.join();
  EXPECT_EQ(waited.load(), 0u);
  EXPECT_EQ(result.load(), 0x42u);
}

// Steps waiting under a handle: called with it as the key once the set
// crosses through the master, and cancelled by a close.
void* TapStep(QelEm2SyncLoop*, uint32_t key, void* context) {
  // The context is the tap made in Open(), whose name prefixes the entry: "step:" and the handle
  // in hex.
  Record(context, Hex(key));
  return nullptr;
}

// The pool belongs to the loop, so this fixture has no TearDown to destroy it.
struct Em2ProcessorLoopTransactions : Em2ProcessorBed {
  void SetUp() override {
    Em2ProcessorBed::SetUp();
    ASSERT_EQ(QELSyncLoopCreateTransactionPool(loop, master, nullptr), 0u);
    slot = QELSyncLoopGetTransactionPool(loop);
    pool = static_cast<QelEm2TransactionPool*>(*slot);
    ASSERT_NE(pool, nullptr);
    // Without a provider a set would not be dispatched through the loop, and the tests below would
    // check nothing of it.
    ASSERT_NE(pool->provider, 0u);
  }
  QelEm2Transaction* Open(uint32_t* handle) {
    QelEm2Transaction* transaction = nullptr;
    EXPECT_EQ(qel2::TransactionCreate(slot, nullptr, nullptr, &transaction), 0u);
    EXPECT_EQ(qel2::TransactionOpen(transaction, nullptr, nullptr, handle), 0u);
    // The handle is the key of the step, so the attach can only follow the open, and it must
    // precede the set for the step to be found.
    EXPECT_EQ(QELSyncQueueLoopAttach(loop, *handle, TapStep, NewTap("step")), 0u);
    return transaction;
  }
  void** slot = nullptr;
  QelEm2TransactionPool* pool = nullptr;
};

TEST_F(Em2ProcessorLoopTransactions, ASetIsDispatchedThroughTheLoopUnderItsHandle) {
  uint32_t handle = 0;
  QelEm2Transaction* transaction = Open(&handle);
  ASSERT_EQ(qel2::TransactionSet(transaction, 0x1234), 0u);
  EXPECT_EQ(Take(), Log{}) << "not before the loop runs";
  Drain();
  EXPECT_EQ(Take(), (Log{"step:" + Hex(handle)}));
  EXPECT_EQ(transaction->result, 0x1234u);
  EXPECT_EQ(qel2::TransactionGetResult(handle), 0x1234u);
  // The handle posted again (a master posting twice) finds no step.
  Post(handle);
  EXPECT_EQ(Take(), Log{});
  // With the loop given, the pool argument may be null.
  EXPECT_EQ(qel2::TransactionDestroy(loop, nullptr, transaction), 0u);
}

TEST_F(Em2ProcessorLoopTransactions, ACloseOrDestroyBeforeTheSetArrivesCancelsItsSteps) {
  uint32_t closedHandle = 0, destroyedHandle = 0;
  QelEm2Transaction* closed = Open(&closedHandle);
  QelEm2Transaction* destroyed = Open(&destroyedHandle);
  EXPECT_EQ(qel2::TransactionClose(loop, pool, closedHandle), 0u);
  // No set was made on this one, so its event is posted by hand to show that no step is left under
  // the handle.
  Post(closedHandle);
  EXPECT_EQ(Take(), Log{}) << "the close detached its step";
  ASSERT_EQ(qel2::TransactionSet(destroyed, 1), 0u);
  // The set's event is still under way here, since the loop runs only at the Drain below.
  EXPECT_EQ(qel2::TransactionDestroy(loop, nullptr, destroyed), 0u);
  Drain();
  EXPECT_EQ(Take(), Log{}) << "the event of a destroyed transaction is ignored";
  EXPECT_EQ(pool->pending, nullptr);
  // The close ended only the handle; the transaction itself is still there to be destroyed.
  EXPECT_EQ(qel2::TransactionDestroy(loop, nullptr, closed), 0u);
}

// The pool goes with the loop, its open handles and entries with it.
TEST_F(Em2ProcessorLoopTransactions, TheLoopDestroysItsPoolWithOpenTransactions) {
  uint32_t handle = 0;
  Open(&handle);
  // Overwrites the first handle: both transactions stay open with a step attached, and nothing in
  // the test closes them.
  Open(&handle);
}

}  // namespace
}  // namespace em2_proc
