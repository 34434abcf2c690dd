#include "sys/mssharedmem.h"

#include "core/msexcept.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using ms::TSharedMemory;

namespace {

std::string TestName(const char* Tag) {
    return "/mspostwatch-test-" + std::to_string(::getpid()) + "-" + Tag;
}

bool Exists(const std::string& Name) {
    const int fd = ::shm_open(Name.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

TEST(SharedMemory, FreshBlockIsZeroAndSharedBetweenOpeners) {
    const std::string name = TestName("fresh");
    {
        TSharedMemory a(name, 4);
        EXPECT_EQ(a.Size(), 4);
        EXPECT_EQ(a.ReadValue(), 0u);
        struct stat st {};
        ASSERT_EQ(::fstat(a.MappingHandle(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        a.WriteValue(0x12345678u);
        TSharedMemory b(name, 4);
        EXPECT_EQ(b.ReadValue(), 0x12345678u);
        EXPECT_NE(a.Memory(), b.Memory());
    }
    // Outlives its openers, as a block left by a killed process would.
    EXPECT_TRUE(Exists(name));
    {
        TSharedMemory again(name, 4);
        EXPECT_EQ(again.ReadValue(), 0x12345678u);
        again.Unlink();
    }
    EXPECT_FALSE(Exists(name));
}

TEST(SharedMemory, NameWithoutSlashGetsOne) {
    const std::string name = TestName("slash");
    TSharedMemory a(name.substr(1), 4);
    EXPECT_EQ(a.Name(), name);
    a.Unlink();
}

TEST(SharedMemory, ABlockOthersCanWriteIsRefused) {
    const std::string name = TestName("loose");
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0666), 0);
    ::close(fd);
    EXPECT_THROW(TSharedMemory(name, 4), ms::EOSError);
    ::shm_unlink(name.c_str());
}

} // namespace
