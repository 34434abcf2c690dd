// The msmime tool, run as a separate process.
#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#ifndef MSMIME_EXE
#error "MSMIME_EXE must name the msmime executable"
#endif

namespace {

// Runs the msmime executable as a child process and checks its exit code, its two output streams
// and the files it leaves, for the verbs decode, encode and tree. A typical test writes a message
// into a temporary folder, passes it by relative name to Msmime, and parses the JSON in the
// returned TRun. The golden tests instead compare standard output byte for byte with files under
// DataDir. Two tests drive QProcess themselves, one to feed a pipe and one to set a file size
// limit through a shell.
struct TRun {
    // Stays -1 unless the process exits normally, so a crash or a hang cannot match the codes 0, 1
    // and 2 that the tests expect.
    int ExitCode = -1;
    QByteArray Out;
    QByteArray Err;
};

// Blocks until the child ends. Arguments go over as a list with no shell between, and relative
// names resolve against workDir, which is why the expected paths read "out/..." and not as
// absolute ones. A hang is reported with ADD_FAILURE because the fatal ASSERT macros cannot be
// used in a function that returns a value.
TRun Msmime(const QStringList& args, const QString& workDir) {
    QProcess p;
    p.setWorkingDirectory(workDir);
    p.start(QStringLiteral(MSMIME_EXE), args);
    TRun run;
    // The wait also returns false when the executable could not be started, so that case ends in
    // the same failure. The second wait lets the killed child be collected before QProcess is
    // destroyed.
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(2000);
        ADD_FAILURE() << "msmime did not finish";
        return run;
    }
    // The exit code means something only after a normal exit; a crash is mapped to -1.
    run.ExitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // QProcess collects both streams while it waits, so output larger than a pipe buffer neither
    // blocks the child nor gets lost before these reads.
    run.Out = p.readAllStandardOutput();
    run.Err = p.readAllStandardError();
    return run;
}

// A file that cannot be opened records a failure and yields an empty array, and the calling test
// goes on.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

// Replaces any existing content. The file is flushed and closed when f goes out of scope, so a
// child started afterwards sees all the data. The ASSERT leaves only this helper, not the calling
// test, and folders are not created, so tests make "out" before writing into it.
void WriteFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(data);
}

const QString DataDir = QStringLiteral(POSTWATCH_TEST_DATA "/mime");

} // namespace

// Each sample message beside its expected output.
TEST(MsMime, DecodeMatchesTheGoldenFiles) {
    const QStringList samples = QDir(DataDir).entryList({"*.eml"}, QDir::Files, QDir::Name);
    // A missing or empty data folder gives an empty list, and the loop would then pass without
    // checking anything.
    ASSERT_GE(samples.size(), 20);
    for (const QString& name : samples) {
        SCOPED_TRACE(name.toStdString());
        QStringList args{"decode"};
        // The file name alone selects the mode: a sample ending in .article.eml is decoded with
        // --article.
        if (name.endsWith(".article.eml"))
            args << "--article";
        args << name;
        const TRun run = Msmime(args, DataDir);
        EXPECT_EQ(run.ExitCode, 0) << run.Err.toStdString();
        QString golden = name;
        // Removes ".eml", so "x.article.eml" is compared with "x.article.json".
        golden.chop(4);
        EXPECT_EQ(run.Out.toStdString(), ReadAll(DataDir + "/" + golden + ".json").toStdString());
    }
}

TEST(MsMime, ErrorsReachingTheCallerExitWithOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The "*" is outside the base64 alphabet, so the body cannot be decoded.
    WriteFile(dir.filePath("bad.eml"), "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n"
                                       "Content-Transfer-Encoding: base64\r\n\r\nSGVs*G8=\r\n");
    TRun run = Msmime({"decode", "bad.eml"}, dir.path());
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_TRUE(run.Out.isEmpty());
    EXPECT_EQ(run.Err.toStdString(), "msmime: Invalid Character\n");

    // Only the exit code and the presence of a message are checked here, since the wording for a
    // missing file is not part of this test.
    run = Msmime({"decode", "missing.eml"}, dir.path());
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_FALSE(run.Err.isEmpty());

    // A folder is named as one, not answered with a failed allocation.
    for (const char* verb : {"decode", "encode"}) {
        // "." is the temporary folder itself, the child's working directory.
        run = Msmime({verb, "."}, dir.path());
        EXPECT_EQ(run.ExitCode, 1) << verb;
        EXPECT_TRUE(run.Err.contains("Is a directory")) << verb << ": " << run.Err.toStdString();
    }

    // Wrong usage, here a verb without a file, has its own code 2, apart from 1 for work that
    // failed.
    run = Msmime({"decode"}, dir.path());
    EXPECT_EQ(run.ExitCode, 2);
}

// A message piped in decodes as the same message in a file.
TEST(MsMime, DecodeReadsAPipe) {
    const QString name = QStringLiteral("alternative.eml");
    QProcess p;
    p.setWorkingDirectory(DataDir);
    // A pipe has no size that can be asked for in advance, so the input has to be read until it
    // ends.
    p.start(QStringLiteral(MSMIME_EXE), {"decode", "/dev/stdin"});
    ASSERT_TRUE(p.waitForStarted(5000));
    p.write(ReadAll(DataDir + "/" + name));
    // Gives the child its end of input once the buffered data has been written. Without it a child
    // reading to the end would wait until the timeout.
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_EQ(p.readAllStandardOutput().toStdString(),
              ReadAll(DataDir + "/alternative.json").toStdString());
}

TEST(MsMime, ExtractKeepsNamesInsideTheFolderAndNeverOverwrites) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The first part is an unnamed body and is not counted as an attachment, so attachment i in
    // the JSON corresponds to names[i].
    QByteArray msg = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                     "--b\r\n\r\nbody\r\n";
    // In order: a path leading upwards, the parent folder itself, a subfolder, a Windows path, an
    // empty name, and two names already present in the output folder.
    const char* names[] = {"../escape.txt", "..",      "sub/inner.txt", "C:\\dir\\win.txt", "",
                           "taken.txt",     "link.txt"};
    for (const char* n : names)
        msg += QByteArray("--b\r\nContent-Type: text/plain; name=\"") + n + "\"\r\n\r\ndata of " +
               n + "\r\n";
    msg += "--b--\r\n";
    WriteFile(dir.filePath("m.eml"), msg);
    ASSERT_TRUE(QDir(dir.path()).mkdir("out"));
    WriteFile(dir.filePath("out/taken.txt"), "user's own file");
    WriteFile(dir.filePath("victim.txt"), "outside");
    // Writing through this link would change victim.txt outside the folder, so the name must count
    // as taken and the attachment go to link.txt.1.
    ASSERT_TRUE(QFile::link(dir.filePath("victim.txt"), dir.filePath("out/link.txt")));

    const TRun run = Msmime({"decode", "m.eml", "--extract", "out"}, dir.path());
    ASSERT_EQ(run.ExitCode, 0) << run.Err.toStdString();

    // QDir::System also lists links whose target is gone, so a broken link would still show up in
    // the comparison.
    QStringList written =
        QDir(dir.filePath("out")).entryList(QDir::Files | QDir::System, QDir::Name);
    // Unusable names fall back to their index: ".." is names[1] and becomes att.1, the empty name
    // is names[4] and becomes att.4. Path prefixes are dropped, and taken names get a number.
    EXPECT_EQ(written, (QStringList{"att.1", "att.4", "escape.txt", "inner.txt", "link.txt",
                                    "link.txt.1", "taken.txt", "taken.txt.1", "win.txt"}));
    EXPECT_FALSE(QFile::exists(dir.filePath("escape.txt")));
    EXPECT_EQ(ReadAll(dir.filePath("out/taken.txt")), "user's own file");
    EXPECT_EQ(ReadAll(dir.filePath("victim.txt")), "outside");
    // Each payload carries the name it was sent under, so the content shows which attachment
    // landed in which file. Decode keeps the line break before the next boundary as part of the
    // data.
    EXPECT_EQ(ReadAll(dir.filePath("out/link.txt.1")), "data of link.txt\r\n");
    EXPECT_EQ(ReadAll(dir.filePath("out/escape.txt")), "data of ../escape.txt\r\n");

    // The empty name is replaced by the reader itself (att.4), and ".." here.
    const QJsonArray atts = QJsonDocument::fromJson(run.Out).object()["attachments"].toArray();
    ASSERT_EQ(atts.size(), 7);
    EXPECT_EQ(atts[1].toObject()["path"].toString(), "out/att.1");
    EXPECT_EQ(atts[4].toObject()["file_name"].toString(), "att.4");
    EXPECT_EQ(atts[5].toObject()["path"].toString(), "out/taken.txt.1");
}

namespace {

// A multipart message whose attachments are the given (name, data) pairs, each in 7 bit.
QByteArray WithAttachments(const std::vector<std::pair<QByteArray, QByteArray>>& parts) {
    // Names are placed between the quotes as they are, so they must not contain a quote, and no
    // line of the data may begin with "--b".
    QByteArray msg = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                     "--b\r\n\r\nbody\r\n";
    for (const auto& [name, data] : parts)
        msg += "--b\r\nContent-Type: application/octet-stream; name=\"" + name + "\"\r\n\r\n" +
               data + "\r\n";
    return msg + "--b--\r\n";
}

} // namespace

// Numbered names have no limit.
TEST(MsMime, ExtractNumbersEveryFileOfOneName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::vector<std::pair<QByteArray, QByteArray>> parts;
    for (int i = 0; i < 1002; ++i)
        parts.emplace_back("x.txt", "copy " + QByteArray::number(i));
    WriteFile(dir.filePath("m.eml"), WithAttachments(parts));
    ASSERT_TRUE(QDir(dir.path()).mkdir("out"));
    // Occupies one number in the middle of the sequence, which the numbering must step over.
    WriteFile(dir.filePath("out/x.txt.5"), "user's own file");

    const TRun run = Msmime({"decode", "m.eml", "--extract", "out"}, dir.path());
    ASSERT_EQ(run.ExitCode, 0) << run.Err.toStdString();
    const QJsonArray atts = QJsonDocument::fromJson(run.Out).object()["attachments"].toArray();
    ASSERT_EQ(atts.size(), 1002);
    EXPECT_EQ(atts[0].toObject()["path"].toString(), "out/x.txt");
    // Copy 0 gets the plain name and copies 1 to 4 get .1 to .4. As .5 is taken, copy 5 goes to
    // .6, and from there copy i gets number i + 1, so copy 1001 ends at .1002.
    EXPECT_EQ(atts[5].toObject()["path"].toString(), "out/x.txt.6");
    EXPECT_EQ(atts[1001].toObject()["path"].toString(), "out/x.txt.1002");
    EXPECT_EQ(ReadAll(dir.filePath("out/x.txt.1002")), "copy 1001\r\n");
    EXPECT_EQ(ReadAll(dir.filePath("out/x.txt.5")), "user's own file");
    // The 1002 attachments plus the file that was there before.
    EXPECT_EQ(QDir(dir.filePath("out")).entryList(QDir::Files).size(), 1003);
}

// A file that cannot be written whole is removed, and the message names what was written before.
TEST(MsMime, ExtractFailurePartWayNamesWhatWasWritten) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The second name holds an escape character, so that the error message can be checked for
    // showing it as text. The third is far larger than the limit set below, and the fourth comes
    // after the failure.
    WriteFile(dir.filePath("m.eml"), WithAttachments({{"a.txt", "small"},
                                                      {"b\x1B[2J.txt", "small too"},
                                                      {"big.bin", QByteArray(8192, 'z')},
                                                      {"c.txt", "never reached"}}));
    // Files beyond 1 KiB cannot be written; the signal is ignored so that the write fails.
    QProcess p;
    p.setWorkingDirectory(dir.path());
    // The first argument after the script becomes $0 and the rest "$@", so exec replaces the shell
    // with msmime and its exit code and streams are the ones seen here. Both the limit and the
    // ignored signal survive exec, and neither touches the test process. The folder "out" does not
    // exist yet; the tool creates it.
    p.start("/bin/sh", {"-c", "ulimit -f 1 && trap '' XFSZ && exec \"$0\" \"$@\"", MSMIME_EXE,
                        "decode", "m.eml", "--extract", "out"});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 1);
    // The JSON must not appear when extraction fails part way.
    EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
    // The total of 4 includes c.txt, which was never tried. The escape character is printed as the
    // four characters \x1B.
    EXPECT_EQ(p.readAllStandardError().toStdString(),
              "msmime: out/big.bin: File too large (the incomplete file was removed)\n"
              "written before the failure (2 of 4 attachments):\n"
              "  out/a.txt\n"
              "  out/b\\x1B[2J.txt\n");
    // On disk the name keeps its real escape character; only the message spells it out.
    EXPECT_EQ(QDir(dir.filePath("out")).entryList(QDir::Files | QDir::System, QDir::Name),
              (QStringList{"a.txt", "b\x1B[2J.txt"}));
}

TEST(MsMime, EncodeBuildsWhatDecodeReadsBack) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray binary;
    // 300 bytes run through all 256 values and then repeat 0 to 43.
    for (int i = 0; i < 300; ++i)
        binary += static_cast<char>(i % 256);
    // The JSON below names this file by a relative path, and it lies in the child's working
    // directory.
    WriteFile(dir.filePath("data.bin"), binary);
    // Bytes above 127 travel as the characters of the same code.
    WriteFile(dir.filePath("m.json"), R"({
      "charset": "iso-8859-1",
      "subject": "Caf\u00e9",
      "sender": {"name": "Ann", "address": "ann@example.org"},
      "recipients": [{"name": "Bob", "address": "bob@example.org"}],
      "priority": "high",
      "return_receipt": true,
      "headers": ["X-Tool: msmime"],
      "body": ["na\u00efve", "second"],
      "attachments": [{"file_name": "data.bin", "content_type": "application/octet-stream",
                       "transfer_encoding": "Base64", "path": "data.bin"}]
    })");
    const TRun encoded = Msmime({"encode", "m.json"}, dir.path());
    ASSERT_EQ(encoded.ExitCode, 0) << encoded.Err.toStdString();
    EXPECT_TRUE(encoded.Out.startsWith("From:     Ann <ann@example.org>\r\n"));
    EXPECT_TRUE(encoded.Out.contains("\r\nX-Tool: msmime\r\n"));
    // The encoder's output goes unchanged into the decoder.
    WriteFile(dir.filePath("out.eml"), encoded.Out);

    const TRun decoded = Msmime({"decode", "out.eml"}, dir.path());
    ASSERT_EQ(decoded.ExitCode, 0) << decoded.Err.toStdString();
    const QJsonObject o = QJsonDocument::fromJson(decoded.Out).object();
    EXPECT_EQ(o["subject"].toString(), QString::fromUtf8("Caf\u00e9"));
    EXPECT_EQ(o["charset"].toString(), "iso-8859-1");
    EXPECT_EQ(o["priority"].toString(), "high");
    EXPECT_TRUE(o["return_receipt"].toBool());
    // Two body lines go in and three come back, the last one empty.
    EXPECT_EQ(o["body"].toArray(), (QJsonArray{QString::fromUtf8("na\u00efve"), "second", ""}));
    const QJsonObject att = o["attachments"].toArray()[0].toObject();
    EXPECT_EQ(att["file_name"].toString(), "data.bin");
    EXPECT_EQ(att["size"].toInt(), 300);
    // The digest is taken over the original bytes, so it shows that the content survived base64 in
    // both directions.
    EXPECT_EQ(att["sha256"].toString(),
              QCryptographicHash::hash(binary, QCryptographicHash::Sha256).toHex());

    WriteFile(dir.filePath("bad.json"), R"({"charset": "utf-8"})");
    const TRun bad = Msmime({"encode", "bad.json"}, dir.path());
    EXPECT_EQ(bad.ExitCode, 1);
    EXPECT_TRUE(bad.Err.contains("charset"));
}

// Each nesting shape beside its expected part tree.
TEST(MsMime, TreeMatchesTheGoldenFiles) {
    // The samples are passed by bare name, so this folder is also the child's working directory.
    const QString treeDir = DataDir + "/tree";
    const QStringList samples = QDir(treeDir).entryList({"*.eml"}, QDir::Files, QDir::Name);
    ASSERT_GE(samples.size(), 6);
    for (const QString& name : samples) {
        SCOPED_TRACE(name.toStdString());
        const TRun run = Msmime({"tree", name}, treeDir);
        EXPECT_EQ(run.ExitCode, 0) << run.Err.toStdString();
        QString golden = name;
        golden.chop(4);
        EXPECT_EQ(run.Out.toStdString(), ReadAll(treeDir + "/" + golden + ".json").toStdString());
    }
}

TEST(MsMime, TreeExtractSavesNamedLeavesAtAnyDepthSafely) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Named leaves inside a nested multipart and an enclosed message; one unnamed leaf.
    QByteArray msg = "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
                     "--o\r\nContent-Type: text/plain\r\n\r\nunnamed\r\n"
                     "--o\r\nContent-Type: message/rfc822\r\n\r\n"
                     "Content-Type: multipart/related; boundary=i\r\n\r\n";
    // These five and the part appended after the loop make six leaves in the inner multipart.
    const char* names[] = {"../escape.txt", "..", "sub/inner.txt", "taken.txt", "link.txt"};
    for (const char* n : names)
        msg += QByteArray("--i\r\nContent-Type: text/plain; name=\"") + n + "\"\r\n\r\ndata of " +
               n + "\r\n";
    // The percent-encoded name decodes to a euro sign followed by ".bin", and AAEC decodes to the
    // bytes 0, 1, 2. The inner boundary has to be closed before the outer one.
    msg += "--i\r\nContent-Disposition: attachment; filename*=utf-8''%E2%82%AC.bin\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--i--\r\n--o--\r\n";
    WriteFile(dir.filePath("m.eml"), msg);
    ASSERT_TRUE(QDir(dir.path()).mkdir("out"));
    WriteFile(dir.filePath("out/taken.txt"), "user's own file");
    WriteFile(dir.filePath("victim.txt"), "outside");
    ASSERT_TRUE(QFile::link(dir.filePath("victim.txt"), dir.filePath("out/link.txt")));

    const TRun run = Msmime({"tree", "m.eml", "--extract", "out"}, dir.path());
    ASSERT_EQ(run.ExitCode, 0) << run.Err.toStdString();
    const QStringList written =
        QDir(dir.filePath("out")).entryList(QDir::Files | QDir::System, QDir::Name);
    // Here ".." falls back to part.2, where decode uses att.1. The unnamed leaf leaves no file.
    EXPECT_EQ(written, (QStringList{"escape.txt", "inner.txt", "link.txt", "link.txt.1", "part.2",
                                    "taken.txt", "taken.txt.1", QString::fromUtf8("\u20ac.bin")}));
    EXPECT_FALSE(QFile::exists(dir.filePath("escape.txt")));
    EXPECT_EQ(ReadAll(dir.filePath("out/taken.txt")), "user's own file");
    EXPECT_EQ(ReadAll(dir.filePath("victim.txt")), "outside");
    // Tree counts the line break before a boundary as part of the boundary, so the data ends
    // without the \r\n that decode keeps.
    EXPECT_EQ(ReadAll(dir.filePath("out/escape.txt")), "data of ../escape.txt");
    // The explicit length is needed because the data starts with a zero byte, at which a plain C
    // string would end.
    EXPECT_EQ(ReadAll(dir.filePath(QString::fromUtf8("out/\u20ac.bin"))), QByteArray("\0\1\2", 3));

    // The JSON names the saved path of each leaf beside its digest; the unnamed leaf has none.
    const QJsonObject root = QJsonDocument::fromJson(run.Out).object();
    const QJsonArray outer = root["parts"].toArray();
    ASSERT_EQ(outer.size(), 2);
    EXPECT_FALSE(outer[0].toObject().contains("path"));
    // Just the seven letters of "unnamed", without the line break.
    EXPECT_EQ(outer[0].toObject()["size"].toInt(), 7);
    // outer[1] is the enclosed message, its only part is the multipart/related, and the parts of
    // that are the six leaves.
    const QJsonArray inner =
        outer[1].toObject()["parts"].toArray()[0].toObject()["parts"].toArray();
    ASSERT_EQ(inner.size(), 6);
    // file_name keeps the name as it was sent, while path gives the name used on disk.
    EXPECT_EQ(inner[1].toObject()["file_name"].toString(), "..");
    EXPECT_EQ(inner[1].toObject()["path"].toString(), "out/part.2");
    EXPECT_EQ(inner[3].toObject()["path"].toString(), "out/taken.txt.1");
    EXPECT_EQ(inner[5].toObject()["file_name"].toString(), QString::fromUtf8("\u20ac.bin"));
    EXPECT_EQ(
        inner[5].toObject()["sha256"].toString(),
        QCryptographicHash::hash(QByteArray("\0\1\2", 3), QCryptographicHash::Sha256).toHex());
}

// Names longer than a file system takes (255 bytes) are shortened, whole characters and the
// extension kept, and every later file is still written; the JSON names what was written.
TEST(MsMime, ExtractShortensNamesTooLongForTheFileSystem) {
    const auto times = [](const char* Text, int Count) { return QByteArray(Text).repeated(Count); };
    const QByteArray cjk = times("\xE6\x96\x87", 86); // 86 characters, 258 bytes
    // What labels a failure and is also the attachment's content, Name is the UTF-8 name sent, and
    // Written is the name expected on disk.
    struct Case {
        const char* What;
        QByteArray Name, Written;
    };
    // With ".pdf" 251 bytes remain for the stem: 83 characters take 249, and an 84th would make
    // 252. In the two-byte case 254 + 2 passes 255, so the whole character goes. A number counts
    // towards the limit too: 253 + ".1" is 255. The repeated name must stay behind its first use,
    // and the short name at the end shows that extraction carries on.
    const Case cases[] = {
        {"86 CJK characters", cjk, times("\xE6\x96\x87", 85)},
        {"86 CJK characters with an extension", cjk + ".pdf", times("\xE6\x96\x87", 83) + ".pdf"},
        {"long without an extension", times("a", 300), times("a", 255)},
        {"long with an extension", times("b", 300) + ".txt", times("b", 251) + ".txt"},
        {"the extension itself very long", "c." + times("d", 300), "c." + times("d", 253)},
        {"a two-byte character at the cut",
         times("e", 254) + "\xC3\xA9"
                           "f",
         times("e", 254)},
        {"a three-byte character at the cut before the extension",
         times("g", 250) + "\xE2\x82\xAC.txt", times("g", 250) + ".txt"},
        {"the same long name again", times("a", 300), times("a", 253) + ".1"},
        {"a short name after them", "after.txt", "after.txt"},
    };
    // The first part is an unnamed body, so case i is found at parts[i + 1].
    QByteArray msg = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                     "--b\r\n\r\nbody\r\n";
    for (const Case& c : cases)
        msg += "--b\r\nContent-Disposition: attachment; filename*=utf-8''" +
               c.Name.toPercentEncoding() + "\r\n\r\ndata of " + QByteArray(c.What) + "\r\n";
    msg += "--b--\r\n";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    WriteFile(dir.filePath("m.eml"), msg);

    const TRun run = Msmime({"tree", "m.eml", "--extract", "out"}, dir.path());
    ASSERT_EQ(run.ExitCode, 0) << run.Err.toStdString();
    const QJsonArray parts = QJsonDocument::fromJson(run.Out).object()["parts"].toArray();
    ASSERT_EQ(parts.size(), static_cast<int>(std::size(cases)) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.What);
        const QJsonObject part = parts[static_cast<int>(i) + 1].toObject();
        EXPECT_EQ(part["file_name"].toString(), QString::fromUtf8(c.Name));
        // Compared as bytes, because the limit of 255 counts bytes and not characters.
        EXPECT_EQ(part["path"].toString().toUtf8(), "out/" + c.Written);
        EXPECT_EQ(ReadAll(dir.filePath("out/" + QString::fromUtf8(c.Written))),
                  "data of " + QByteArray(c.What));
    }
    // Neither leftovers nor extra files may remain beside the expected ones.
    EXPECT_EQ(QDir(dir.filePath("out")).entryList(QDir::Files).size(),
              static_cast<int>(std::size(cases)));
}

TEST(MsMime, TreeRefusesTooDeepMessagesWithoutOutput) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The innermost message; each pass of the loop encloses the result so far in one more
    // message/rfc822, and 40 layers exceed the limit of 32.
    QByteArray deep = "Subject: bottom\r\n\r\nx\r\n";
    for (int i = 0; i < 40; ++i)
        deep = "Content-Type: message/rfc822\r\n\r\n" + deep;
    WriteFile(dir.filePath("deep.eml"), deep);
    TRun run = Msmime({"tree", "deep.eml"}, dir.path());
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_TRUE(run.Out.isEmpty());
    EXPECT_EQ(run.Err.toStdString(), "msmime: The message nests its parts deeper than 32 levels\n");

    // Tree does not accept --article and answers with the usage code 2 before the depth of the
    // message matters.
    run = Msmime({"tree", "--article", "deep.eml"}, dir.path());
    EXPECT_EQ(run.ExitCode, 2);
    run = Msmime({"tree", "missing.eml"}, dir.path());
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_FALSE(run.Err.isEmpty());
}

// Every byte but the line breaks and zero, at each offset within a word of eight, comes back as
// the character of its code.
TEST(MsMime, DecodeWritesEveryByteAsTheCharacterOfItsCode) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray bytes;
    for (int b = 1; b < 256; ++b)
        if (b != '\r' && b != '\n')
            bytes += static_cast<char>(b);
    QByteArray msg = "Subject: bytes\r\n\r\n";
    // The run of x moves the same bytes one place further on each line, and plain text follows so
    // that the change back to ordinary characters is covered as well.
    for (int shift = 0; shift < 8; ++shift)
        msg += QByteArray(shift, 'x') + bytes + "plain text of some length\r\n";
    WriteFile(dir.filePath("b.eml"), msg);
    const TRun run = Msmime({"decode", "b.eml"}, dir.path());
    ASSERT_EQ(run.ExitCode, 0) << run.Err.toStdString();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(run.Out, &error);
    // A control character written without its escape would make the JSON invalid; the parser's
    // error is then shown instead of an empty body.
    ASSERT_FALSE(doc.isNull()) << error.errorString().toStdString();
    const QJsonArray body = doc.object()["body"].toArray();
    // At least eight, since an empty last entry may follow the final line break.
    ASSERT_GE(body.size(), 8);
    // Latin-1 maps each byte to the character of the same number, for example byte 0xE9 to U+00E9.
    for (int shift = 0; shift < 8; ++shift)
        EXPECT_EQ(body[shift].toString(),
                  QString(shift, 'x') + QString::fromLatin1(bytes) + "plain text of some length")
            << shift;
}

TEST(MsMime, TreeShowsTheTextOfAMultipartWhoseBoundaryNeverCame) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // It contains a line that looks like a boundary but is not the declared one, so nothing splits
    // the text.
    const QByteArray body = "--other\r\n\r\nall of it\r\n";
    WriteFile(dir.filePath("m.eml"),
              "Content-Type: multipart/mixed; boundary=nowhere\r\n\r\n" + body);
    const TRun run = Msmime({"tree", "m.eml"}, dir.path());
    EXPECT_EQ(run.ExitCode, 0) << run.Err.toStdString();
    const QJsonObject root = QJsonDocument::fromJson(run.Out).object();
    const QJsonObject preamble = root["preamble"].toObject();
    // The whole body counts as preamble, including its final line break: 11 bytes up to the blank
    // line and 11 after it, 22 in all.
    EXPECT_EQ(preamble["size"].toInteger(), body.size()) << run.Out.toStdString();
    EXPECT_EQ(preamble["sha256"].toString(),
              QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
}
