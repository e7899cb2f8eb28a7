// Users and the advisory access lock: credentials as clients pass them
// (masked), the lock's rules, the holder query, and what is kept of a
// password.
#include "src_impl/ecatmaster_impl/ecatuser.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <string>

#include "ecatmqel/ecat_ini.h"
#include "osal/ecat_osal_internal.h"

// Every password check of the program passes here first (it links with
// --wrap for libsodium's verify): the test sees how many were made, whether
// the calling thread held ECAT_MASTER_LOCK_EX meanwhile, and can act while
// one runs.
extern "C" int __real_crypto_pwhash_str_verify(const char* hash, const char* password, unsigned long long length);

namespace {

std::atomic<int> g_checks{0}, g_checksUnderLock{0};
thread_local int t_lockExHeld = 0;
std::function<void()> g_duringCheck;  // run inside each check while set

void SeeLocks(void*, ecat_osal::LockEvent event, const EcatCriticalSection*, const char* name) {
  if (strcmp(name, "ECAT_MASTER_LOCK_EX") != 0) return;
  if (event == ecat_osal::LockEvent::Entered) ++t_lockExHeld;
  if (event == ecat_osal::LockEvent::Left) --t_lockExHeld;
}

}  // namespace

extern "C" int __wrap_crypto_pwhash_str_verify(const char* hash, const char* password, unsigned long long length) {
  ++g_checks;
  if (t_lockExHeld > 0) ++g_checksUnderLock;
  if (g_duringCheck) g_duringCheck();
  return __real_crypto_pwhash_str_verify(hash, password, length);
}

namespace {

std::string Masked(const std::string& clear) {
  std::string out = clear;
  for (char& c : out) c = static_cast<char>(c ^ ECAT_USER_MASK_DEFAULT);
  return out;
}

class Users : public ::testing::Test {
 protected:
  Users() : master_(EcatMasterCreate(nullptr)) {
    // Cheap hashes: the tests make many.
    EcatUserSetHashCost(crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN);
  }
  ~Users() override {
    ecat_osal::SetLockObserver(nullptr, nullptr);
    g_duringCheck = nullptr;
    EcatMasterDestroy(master_);
  }
  // Counts the password checks from here on, and those made under the lock.
  void CountChecks() {
    g_checks = 0;
    g_checksUnderLock = 0;
    ecat_osal::SetLockObserver(&SeeLocks, nullptr);
  }
  bool Add(const char* name, const char* password, uint16_t roles) {
    DescUser desc{};
    desc.name = const_cast<char*>(name);
    desc.password = const_cast<char*>(password);
    desc.roles = roles;
    desc.flags = DESC_USER_NAME | DESC_USER_ROLES;
    EcatUser* user = EcatUserCreate(&desc);
    return user != nullptr && EcatMasterAddUser(master_, user) == 1;
  }
  uint32_t Lock(const std::string& name, const std::string& password) {
    const std::string n = Masked(name), p = Masked(password);
    return EcatMasterLock(master_, n.data(), static_cast<uint32_t>(n.size()), p.data(),
                          static_cast<uint32_t>(p.size()));
  }
  uint32_t Unlock(const std::string& name, const std::string& password) {
    const std::string n = Masked(name), p = Masked(password);
    return EcatMasterUnLock(master_, n.data(), static_cast<uint32_t>(n.size()), p.data(),
                            static_cast<uint32_t>(p.size()));
  }
  uint8_t Locked() {
    uint8_t locked = 2;
    EXPECT_EQ(EcatUserIsMasterLocked(master_, &locked), 0u);
    return locked;
  }
  EcatMaster* master_;
};

TEST_F(Users, LockAndUnlockFollowCredentialsAndRoles) {
  ASSERT_NE(master_, nullptr);
  EXPECT_EQ(Unlock("Operator", "op"), 0u) << "no users";
  ASSERT_TRUE(Add("Operator", "op-secret", 1));
  ASSERT_TRUE(Add("Admin", "root", 0));
  ASSERT_TRUE(Add("Guest", "guest", 2));
  EXPECT_EQ(Unlock("Operator", "op-secret"), 0u) << "not locked";
  EXPECT_EQ(Lock("Operator", "wrong"), ECAT_E_USERNOTFOUND);
  EXPECT_EQ(Lock("Nobody", "op-secret"), ECAT_E_USERNOTFOUND);
  EXPECT_EQ(Locked(), 0);
  EXPECT_EQ(EcatUserDiagnosticBits(master_), 0u);
  ASSERT_EQ(Lock("oPERATOR", "op-secret"), 0u) << "names fold the case of letters";
  EXPECT_EQ(Locked(), 1);
  EXPECT_EQ(EcatUserDiagnosticBits(master_), ECAT_MASTER_DIAG_USER_LOCKED);
  EXPECT_EQ(Lock("Operator", "op-secret"), ECAT_E_MASTERLOCKED) << "even for the holder";
  EXPECT_EQ(Lock("Admin", "root"), ECAT_E_MASTERLOCKED);
  EXPECT_EQ(Unlock("Guest", "guest"), ECAT_E_NORIGHTS);
  EXPECT_EQ(Unlock("Guest", "wrong"), ECAT_E_USERNOTFOUND);
  EXPECT_EQ(EcatMasterUnLock(master_, "x", 1, nullptr, 0), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(Locked(), 1);
  EXPECT_EQ(Unlock("Admin", "root"), 0u) << "roles 0";
  EXPECT_EQ(Locked(), 0);
  ASSERT_EQ(Lock("Operator", "op-secret"), 0u);
  EXPECT_EQ(Unlock("Operator", "op-secret"), 0u) << "roles equal to the holder's";
  EXPECT_EQ(EcatMasterLock(nullptr, "x", 1, nullptr, 0), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterLock(master_, nullptr, 1, nullptr, 0), ECAT_E_INVALIDPOINTER);
}

TEST_F(Users, ANameAloneLocksOnlyUsersWithoutPassword) {
  ASSERT_TRUE(Add("Operator", "op-secret", 1));
  ASSERT_TRUE(Add("Viewer", "", 3));
  const std::string op = Masked("Operator"), viewer = Masked("Viewer");
  EXPECT_EQ(EcatMasterLock(master_, op.data(), static_cast<uint32_t>(op.size()), nullptr, 0), ECAT_E_USERNOTFOUND);
  EXPECT_EQ(Lock("Operator", ""), ECAT_E_USERNOTFOUND);
  EXPECT_EQ(Lock("Viewer", "anything"), ECAT_E_USERNOTFOUND);
  EXPECT_EQ(EcatMasterLock(master_, viewer.data(), static_cast<uint32_t>(viewer.size()), nullptr, 0), 0u);
}

TEST_F(Users, NamesCompareUnmaskedAndWhole) {
  struct Case {
    const char* stored;
    const char* given;
    uint32_t code;
    const char* text;
  };
  // 0xE4 and 0xC4 differ, but their masked bytes are 'A' and 'a'.
  const Case cases[] = {
      {"\xE4" "bc", "\xC4" "bc", ECAT_E_USERNOTFOUND, "case folded on masked bytes"},
      {"\xE4" "bc", "\xE4" "BC", 0, "case folded on the name"},
      // A byte equal to the mask masks to 0; the stored name goes on past it.
      {"ab\xA5" "cd", "ab\xA5" "cd", 0, "the whole name"},
      {"ab\xA5" "cd", "ab", ECAT_E_USERNOTFOUND, "not its start"},
  };
  for (const Case& c : cases) {
    EcatMasterDelUsers(master_);
    ASSERT_TRUE(Add(c.stored, "pw", 0)) << c.text;
    EXPECT_EQ(Lock(c.given, "pw"), c.code) << c.text;
    if (c.code != 0) continue;
    EXPECT_EQ(Unlock(c.given, "pw"), 0u) << c.text;
  }
}

TEST_F(Users, CurrentUserAnswersTheMaskedName) {
  ASSERT_TRUE(Add("Operator", "op-secret", 1));
  char buffer[32] = {};
  uint32_t length = sizeof buffer;
  ASSERT_EQ(EcatMasterGetCurrentUser(master_, buffer, &length), 0u);
  EXPECT_EQ(length, 0u) << "not locked";
  ASSERT_EQ(Lock("Operator", "op-secret"), 0u);
  const std::string masked = Masked("Operator");
  length = static_cast<uint32_t>(masked.size());
  EXPECT_EQ(EcatMasterGetCurrentUser(master_, buffer, &length), ECAT_S_MORECALLS) << "no room for the terminator";
  EXPECT_EQ(length, masked.size());
  EXPECT_EQ(std::string(buffer, length), masked);
  length = sizeof buffer;
  EXPECT_EQ(EcatMasterGetCurrentUser(master_, buffer, &length), 0u);
  EXPECT_EQ(length, masked.size() + 1);
  EXPECT_STREQ(buffer, masked.c_str());
  EXPECT_EQ(EcatMasterGetCurrentUser(master_, nullptr, &length), ECAT_E_INVALIDPOINTER);
  // Clearing the users releases the lock with them.
  EcatMasterDelUsers(master_);
  EXPECT_EQ(Locked(), 0);
}

TEST_F(Users, LongTextsAreRefusedAndPasswordsKeptOnlyAsHashes) {
  const std::string longest(ECAT_USER_TEXT_MAX, 'n'), tooLong(ECAT_USER_TEXT_MAX + 1, 'n');
  EXPECT_FALSE(Add(tooLong.c_str(), "pw", 0));
  EXPECT_FALSE(Add("Name", tooLong.c_str(), 0));
  EXPECT_FALSE(Add("", "pw", 0));
  DescUser none{};
  EXPECT_EQ(EcatUserCreate(&none), nullptr);
  EXPECT_EQ(EcatUserCreate(nullptr), nullptr);
  ASSERT_TRUE(Add(longest.c_str(), longest.c_str(), 0));
  EXPECT_EQ(Lock(tooLong, longest), ECAT_E_USERNOTFOUND);
  EXPECT_EQ(Lock(longest, tooLong), ECAT_E_USERNOTFOUND);
  const std::string huge(4096, 'n');
  EXPECT_EQ(Lock(huge, huge), ECAT_E_USERNOTFOUND);
  ASSERT_EQ(Lock(longest, longest), 0u);

  ASSERT_TRUE(Add("Operator", "op-secret", 1));
  const EcatUser* user = master_->users[master_->userCount - 1];
  const std::string hash = user->passwordHash;
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
  EXPECT_EQ(hash.find("op-secret"), std::string::npos);
  EXPECT_EQ(hash.find(Masked("op-secret")), std::string::npos);
}

}  // namespace

TEST_F(Users, PasswordChecksRunOutsideTheMastersLockAndCostTheSameForUnknownNames) {
  ASSERT_TRUE(Add("Operator", "op-secret", 1));
  ASSERT_TRUE(Add("Admin", "root", 0));
  // {name, password, lock (else unlock), result, checks}: one check per
  // user whose name matches, and one against the dummy hash for a name no
  // user has, so that a wrong guess takes as long either way.
  const struct {
    const char* name;
    const char* password;
    bool lock;
    uint32_t code;
    int checks;
  } cases[] = {
      {"Operator", "wrong", true, ECAT_E_USERNOTFOUND, 1},
      {"Nobody", "wrong", true, ECAT_E_USERNOTFOUND, 1},
      {"Nobody", "", true, ECAT_E_USERNOTFOUND, 0},
      {"Operator", "op-secret", true, 0, 1},
      {"Admin", "root", true, ECAT_E_MASTERLOCKED, 0},
      {"Nobody", "wrong", false, ECAT_E_USERNOTFOUND, 1},
      {"Operator", "wrong", false, ECAT_E_USERNOTFOUND, 1},
      {"Admin", "root", false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lock ? "lock " : "unlock ") + c.name + "/" + c.password);
    CountChecks();
    EXPECT_EQ(c.lock ? Lock(c.name, c.password) : Unlock(c.name, c.password), c.code);
    EXPECT_EQ(g_checks.load(), c.checks);
    EXPECT_EQ(g_checksUnderLock.load(), 0) << "a check held ECAT_MASTER_LOCK_EX";
  }
}

TEST_F(Users, AUserListChangedDuringACheckStartsTheCheckOver) {
  ASSERT_TRUE(Add("Operator", "op-secret", 1));
  // The list changes during the first check only: the second pass commits.
  int changes = 1;
  g_duringCheck = [&] {
    if (changes-- > 0) {
      ASSERT_TRUE(Add("Late", "late", 2));
    }
  };
  CountChecks();
  EXPECT_EQ(Lock("Operator", "op-secret"), 0u);
  EXPECT_EQ(g_checks.load(), 2);
  EXPECT_EQ(Locked(), 1);
  EXPECT_EQ(Unlock("Operator", "op-secret"), 0u);

  // A list that changes during every check: three passes, then no match,
  // and the lock not taken on a list the check never saw whole.
  changes = 1000;
  CountChecks();
  EXPECT_EQ(Lock("Operator", "op-secret"), ECAT_E_USERNOTFOUND);
  EXPECT_EQ(g_checks.load(), 3);
  EXPECT_EQ(Locked(), 0);
  EXPECT_EQ(g_checksUnderLock.load(), 0);
}
