/*
 * Checks the streams in memory and on disk: how reads, writes and seeks move the position and the
 * size, when borrowed text is copied, and which errors the files report. The memory stream doubles
 * as the tool for the file tests, since it saves to and loads from a path. Those tests work under
 * the temporary folder with the process number in each name, so that runs side by side do not
 * meet, and remove what they made at the end.
 */
#include "core/msexcept.h"
#include "core/msstream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace ms;

TEST(MemoryStream, ReadWriteSeekKeepPositionAndSize) {
    TMemoryStream s;
    s.WriteString("hello");
    EXPECT_EQ(s.Position(), 5);
    EXPECT_EQ(s.Size(), 5);
    s.SetPosition(1);
    // Writing inside the text replaces bytes and does not insert: two bytes from position 1 turn
    // "hello" into "hELlo", and the size stays 5.
    s.WriteString("EL");
    EXPECT_EQ(s.Data(), "hELlo");
    s.Seek(-1, TSeekOrigin::soEnd);
    char c = 0;
    // The position is 4 of 5, so of the 10 bytes asked for only one is delivered. The return value
    // is the number really read, and 0 means the end.
    EXPECT_EQ(s.Read(&c, 10), 1);
    EXPECT_EQ(c, 'o');
    EXPECT_EQ(s.Read(&c, 1), 0);
    s.Seek(3, TSeekOrigin::soEnd); // past the end: writing there grows the stream
    s.WriteString("!");
    // Position 5 + 3 = 8, and one byte written there makes the size 9.
    EXPECT_EQ(s.Size(), 9);
    s.SetSize(2);
    // Shrinking takes the position along: it stood at 9 and may not stay beyond the new end.
    EXPECT_EQ(s.Position(), 2);
    EXPECT_EQ(s.Data(), "hE");
}

TEST(MemoryStream, CopyFromAndLoadFromStream) {
    TMemoryStream source(std::string("abcdef"));
    source.SetPosition(2);
    TMemoryStream dest;
    // Copying starts at the source's position, here 2, and moves it on to 5.
    EXPECT_EQ(dest.CopyFrom(source, 3), 3);
    EXPECT_EQ(dest.Data(), "cde");
    // CopyFrom() takes the exact number or throws; a shorter copy is not reported as success.
    EXPECT_THROW(dest.CopyFrom(source, 5), EInOutError); // only one byte is left
    TMemoryStream whole;
    // Unlike CopyFrom(), this takes the whole source wherever its position is, and leaves the new
    // stream at its start.
    whole.LoadFromStream(source);
    EXPECT_EQ(whole.Data(), "abcdef");
    EXPECT_EQ(whole.Position(), 0);
}

// A borrowed text is read where it is; a write, a resize or a call of Data() works on a copy, so
// the text itself never changes.
TEST(MemoryStream, BorrowedTextIsReadInPlaceAndCopiedBeforeAnyChange) {
    const std::string text = "hello world";
    // One round for each way to change the text: 0 writes, 1 resizes and 2 goes through Data().
    for (int change = 0; change < 3; ++change) {
        SCOPED_TRACE(change);
        // Old content and a position of 2 show that Borrow() replaces the former and resets the
        // latter.
        TMemoryStream s(std::string("old"));
        s.SetPosition(2);
        s.Borrow(text);
        EXPECT_EQ(s.Position(), 0);
        EXPECT_EQ(s.Size(), 11);
        // The same address means that nothing has been copied so far. After the change the
        // addresses must differ.
        EXPECT_EQ(s.View().data(), text.data());
        s.SetPosition(6);
        EXPECT_EQ(s.ReadRest(), "world");
        s.SetPosition(0);
        if (change == 0) {
            s.WriteString("J");
            EXPECT_EQ(s.Data(), "Jello world");
        } else if (change == 1) {
            s.SetSize(4);
            EXPECT_EQ(s.Data(), "hell");
        } else {
            s.Data()[0] = 'c';
            EXPECT_EQ(s.View(), "cello world");
        }
        EXPECT_NE(s.View().data(), text.data());
        EXPECT_EQ(text, "hello world");
    }
    TMemoryStream cleared;
    cleared.Borrow(text);
    // Clearing lets go of the borrowed text, so the write that follows starts from nothing.
    cleared.Clear();
    EXPECT_EQ(cleared.Size(), 0);
    cleared.WriteString("x");
    EXPECT_EQ(cleared.Data(), "x");
}

TEST(FileStream, RoundTripAndMissingFile) {
    auto path = std::filesystem::temp_directory_path() / ("mscore-" + std::to_string(::getpid()));
    // The length is given because of the zero byte, which must survive the trip through the file.
    TMemoryStream s(std::string("x\0y", 3));
    s.SaveToFile(path.string());
    TMemoryStream back;
    back.LoadFromFile(path.string());
    EXPECT_EQ(back.Data(), s.Data());
    std::filesystem::remove(path);
    EXPECT_THROW(back.LoadFromFile(path.string()), EOSError);
    // A folder says so rather than asking for a buffer of its nominal size.
    try {
        // On Linux a folder can be opened for reading, so a successful open does not yet prove
        // that there is a file to load.
        back.LoadFromFile(std::filesystem::temp_directory_path().string());
        ADD_FAILURE() << "a folder was loaded";
    } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), EISDIR);
    }
}

TEST(FileStream, AppendCreatesPrivatelyAppendsAndRefusesALink) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("mscore-append-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "log.txt").string();
    // The second round finds the file already there and must add to it, where a mode that
    // truncates would leave only "two".
    for (const char* line : {"one\r\n", "two\r\n"}) {
        TFileStream f(path, TFileMode::fmAppend);
        f.WriteString(line);
        f.Close();
        f.Close(); // a second close does nothing
    }
    TMemoryStream back;
    back.LoadFromFile(path);
    EXPECT_EQ(back.Data(), "one\r\ntwo\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. What remains allows reading and writing to the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted where the file goes is not followed.
    const std::string target = (dir / "target").string();
    const std::string link = (dir / "link.txt").string();
    TMemoryStream(std::string("keep")).SaveToFile(target);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    try {
        TFileStream f(link, TFileMode::fmAppend);
        ADD_FAILURE() << "a link was opened";
    } catch (const EOSError& e) {
        // ELOOP is what open() reports for a symbolic link when told not to follow one.
        EXPECT_EQ(e.ErrorCode(), ELOOP);
    }
    back.LoadFromFile(target);
    EXPECT_EQ(back.Data(), "keep");
    std::filesystem::remove_all(dir);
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
        // The block closes the file before it is opened again for reading.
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
    // Nobody is reading yet, so the whole text has to fit or this call would block. The writing
    // end is closed next, as ReadRest() could not see an end of data otherwise.
    ASSERT_EQ(::write(fds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
    ::close(fds[1]);
    {
        // Opens the pipe through its path under /proc, since the stream takes a file name. The
        // descriptor must stay open until then.
        TFileStream in("/proc/self/fd/" + std::to_string(fds[0]), TFileMode::fmOpenRead);
        // A pipe has no size to ask for, so the rest has to be gathered read by read until the
        // end.
        EXPECT_THROW(in.Size(), EOSError);
        EXPECT_EQ(in.ReadRest(), piped);
    }
    ::close(fds[0]);
}
