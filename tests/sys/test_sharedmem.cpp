/*
 * Checks TSharedMemory, a small block of memory backed by a named file that several openers share.
 * The first test follows a block through its life: created zeroed, opened twice, left behind by
 * its openers, opened again and unlinked. The others prepare places where a block must not be
 * opened and expect an EOSError, in most cases checking also that nothing was created or changed.
 * BlockFolder gives each test or case its own directory and removes it at the end.
 */
#include "sys/mssharedmem.h"

#include "core/msexcept.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using ms::TSharedMemory;

namespace {

// A private folder of this user's for the blocks of one test.
class BlockFolder {
public:
    // mkdtemp writes the final name into pattern itself, which is why it is a local array and not
    // a literal. On failure Path stays empty and the destructor removes nothing.
    BlockFolder() {
        char pattern[] = "/tmp/mspostwatch-test-XXXXXX";
        Path = ::mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~BlockFolder() {
        if (!Path.empty())
            std::system(("rm -rf '" + Path + "'").c_str());
    }
    std::string Path;
};

// lstat looks at the name itself, so a link counts as existing even if its target is gone.
bool Exists(const std::string& Name) {
    struct stat st {};
    return ::lstat(Name.c_str(), &st) == 0;
}

TEST(SharedMemory, FreshBlockIsZeroAndSharedBetweenOpeners) {
    BlockFolder dir;
    ASSERT_FALSE(dir.Path.empty());
    const std::string name = dir.Path + "/fresh";
    {
        TSharedMemory a(name, 4);
        EXPECT_EQ(a.Size(), 4);
        EXPECT_EQ(a.Name(), name);
        EXPECT_EQ(a.ReadValue(), 0u);
        struct stat st {};
        ASSERT_EQ(::fstat(a.MappingHandle(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        a.WriteValue(0x12345678u);
        // Opened while a is still alive: the two map the same file at different addresses, so the
        // value can only have arrived through shared pages.
        TSharedMemory b(name, 4);
        EXPECT_EQ(b.ReadValue(), 0x12345678u);
        EXPECT_NE(a.Memory(), b.Memory());
    }
    // Outlives its openers, as a block left by a killed process would.
    EXPECT_TRUE(Exists(name));
    {
        TSharedMemory again(name, 4);
        EXPECT_EQ(again.ReadValue(), 0x12345678u);
        // Unlinking takes the name away; closing alone didn't, as the check before this block
        // shows.
        again.Unlink();
    }
    EXPECT_FALSE(Exists(name));
}

TEST(SharedMemory, ABlockOthersCanWriteIsRefused) {
    BlockFolder dir;
    const std::string name = dir.Path + "/loose";
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The mode given to open is cut down by the process's umask, but fchmod sets it exactly. The
    // same holds for the chmod calls in the table further down.
    ASSERT_EQ(::fchmod(fd, 0666), 0);
    ::close(fd);
    EXPECT_THROW(TSharedMemory(name, 4), ms::EOSError);
}

TEST(SharedMemory, ANameWithoutItsFolderIsRefused) {
    // A bare name would land in whatever the current folder happens to be.
    EXPECT_THROW(TSharedMemory("mspostwatch-test-bare", 4), ms::EOSError);
    // The refusal has to come before the file is created, or a stray file would stay in the
    // current folder.
    EXPECT_FALSE(Exists("mspostwatch-test-bare"));
}

// Every place someone else could have prepared is refused with the path in the message, and what
// was found there is left as it was.
TEST(SharedMemory, UntrustedPlacesAreRefusedNamingThePath) {
    struct Case {
        const char* What;
        // Prepares Dir and returns the block name to open.
        std::function<std::string(const std::string& Dir)> Prepare;
        // The path the message must name.
        std::function<std::string(const std::string& Dir)> Named;
    };
    const Case cases[] = {
        {"a folder others may write to",
         [](const std::string& Dir) {
             ::mkdir((Dir + "/open").c_str(), 0700);
             ::chmod((Dir + "/open").c_str(), 0777);
             return Dir + "/open/block";
         },
         [](const std::string& Dir) { return Dir + "/open"; }},
        {"a block others may read",
         [](const std::string& Dir) {
             const int fd = ::open((Dir + "/block").c_str(), O_RDWR | O_CREAT, 0600);
             ::fchmod(fd, 0644);
             ::close(fd);
             return Dir + "/block";
         },
         [](const std::string& Dir) { return Dir + "/block"; }},
        {"a link in place of the block",
         [](const std::string& Dir) {
             // The target is a private regular file that would pass on its own, so the refusal can
             // only be due to the link.
             const int fd = ::open((Dir + "/target").c_str(), O_RDWR | O_CREAT, 0600);
             ::close(fd);
             ::symlink((Dir + "/target").c_str(), (Dir + "/block").c_str());
             return Dir + "/block";
         },
         [](const std::string& Dir) { return Dir + "/block"; }},
        {"a pipe in place of the block",
         [](const std::string& Dir) {
             ::mkfifo((Dir + "/block").c_str(), 0600);
             // The mode is 0600 here too, so the pipe is refused for its kind and not for its
             // permissions.
             return Dir + "/block";
         },
         [](const std::string& Dir) { return Dir + "/block"; }},
        {"a folder in place of the block",
         [](const std::string& Dir) {
             ::mkdir((Dir + "/block").c_str(), 0700);
             return Dir + "/block";
         },
         [](const std::string& Dir) { return Dir + "/block"; }},
        {"no folder at all", [](const std::string& Dir) { return Dir + "/missing/block"; },
         [](const std::string& Dir) { return Dir + "/missing"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Most cases use the name "block", so each gets a new folder to keep them apart.
        BlockFolder dir;
        const std::string name = c.Prepare(dir.Path);
        struct stat before {};
        // Recorded before the attempt. In the missing folder case this is false, and it must still
        // be false afterwards.
        const bool existed = ::lstat(name.c_str(), &before) == 0;
        try {
            TSharedMemory block(name, 4);
            ADD_FAILURE() << "opened";
        } catch (const ms::EOSError& e) {
            // rfind with start position 0 can only match at the beginning, so this tests that the
            // message starts with the path and a colon.
            EXPECT_EQ(e.Message().rfind(c.Named(dir.Path) + ": ", 0), 0u) << e.Message();
        }
        struct stat after {};
        EXPECT_EQ(::lstat(name.c_str(), &after) == 0, existed);
        if (existed) {
            // st_mode holds the file type as well as the permissions, so a link or pipe replaced
            // by a regular file would show up here.
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_size, before.st_size);
        }
    }
}

} // namespace
