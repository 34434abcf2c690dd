#include "core/msexcept.h"
#include "core/msstream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace ms;

TEST(MemoryStream, ReadWriteSeekKeepPositionAndSize) {
    TMemoryStream s;
    s.WriteString("hello");
    EXPECT_EQ(s.Position(), 5);
    EXPECT_EQ(s.Size(), 5);
    s.SetPosition(1);
    s.WriteString("EL");
    EXPECT_EQ(s.Data(), "hELlo");
    s.Seek(-1, TSeekOrigin::soEnd);
    char c = 0;
    EXPECT_EQ(s.Read(&c, 10), 1);
    EXPECT_EQ(c, 'o');
    EXPECT_EQ(s.Read(&c, 1), 0);
    s.Seek(3, TSeekOrigin::soEnd); // past the end: writing there grows the stream
    s.WriteString("!");
    EXPECT_EQ(s.Size(), 9);
    s.SetSize(2);
    EXPECT_EQ(s.Position(), 2);
    EXPECT_EQ(s.Data(), "hE");
}

TEST(MemoryStream, CopyFromAndLoadFromStream) {
    TMemoryStream source(std::string("abcdef"));
    source.SetPosition(2);
    TMemoryStream dest;
    EXPECT_EQ(dest.CopyFrom(source, 3), 3);
    EXPECT_EQ(dest.Data(), "cde");
    EXPECT_THROW(dest.CopyFrom(source, 5), EInOutError); // only one byte is left
    TMemoryStream whole;
    whole.LoadFromStream(source);
    EXPECT_EQ(whole.Data(), "abcdef");
    EXPECT_EQ(whole.Position(), 0);
}

TEST(FileStream, RoundTripAndMissingFile) {
    auto path = std::filesystem::temp_directory_path() / ("mscore-" + std::to_string(::getpid()));
    TMemoryStream s(std::string("x\0y", 3));
    s.SaveToFile(path.string());
    TMemoryStream back;
    back.LoadFromFile(path.string());
    EXPECT_EQ(back.Data(), s.Data());
    std::filesystem::remove(path);
    EXPECT_THROW(back.LoadFromFile(path.string()), EOSError);
}

// The rest of a stream, read in one piece where the size is known and piece by piece where the
// stream cannot seek (a pipe).
TEST(Stream, ReadRestFromThePositionWhateverTheStream) {
    std::string data;
    for (int i = 0; i < 50000; ++i)
        data += static_cast<char>('a' + i % 26);

    TMemoryStream memory(data);
    memory.SetPosition(7);
    EXPECT_EQ(memory.ReadRest(), data.substr(7));
    memory.Seek(5, TSeekOrigin::soEnd); // past the end
    EXPECT_EQ(memory.ReadRest(), "");

    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("pw_readrest_" + std::to_string(::getpid()));
    {
        TFileStream out(file.string(), TFileMode::fmCreate);
        out.WriteString(data);
    }
    {
        TFileStream in(file.string(), TFileMode::fmOpenRead);
        in.SetPosition(20000);
        EXPECT_EQ(in.ReadRest(), data.substr(20000));
    }
    std::filesystem::remove(file);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string piped = data.substr(0, 40000); // fits the pipe's buffer
    ASSERT_EQ(::write(fds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
    ::close(fds[1]);
    {
        TFileStream in("/proc/self/fd/" + std::to_string(fds[0]), TFileMode::fmOpenRead);
        EXPECT_THROW(in.Size(), EOSError);
        EXPECT_EQ(in.ReadRest(), piped);
    }
    ::close(fds[0]);
}
