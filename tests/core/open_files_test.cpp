#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "TempDir.h"
#include "vorlent/OpenFilesResolver.h"
#include "vorlent/ProcessSource.h"

using namespace vorlent;

TEST(OpenFiles, KeepsNumberedRegularFilesAndSockets) {
    std::string output =
        "p42\nf3\ntREG\nn/Users/a/web/app.log\nf4\ntIPv4\nnlocalhost:5173\n"
        "fcwd\ntDIR\nn/Users/a/web\nftxt\ntREG\nn/usr/local/bin/node\n"
        "f8\ntunix\nn/Users/a/web/.sock\nf9\ntFIFO\nnpipe\nf10\ntCHR\nn/dev/null\n";
    const auto files = OpenFilesResolver::parseOpenFiles(output);
    EXPECT_EQ(files, (std::vector<OpenFile>{{"/Users/a/web/app.log", false},
                                            {"localhost:5173", true},
                                            {"/Users/a/web/.sock", true}}));
    // Paths are shown from home; socket names stay as they are.
    auto list = OpenFilesResolver::openFiles(files, "/Users/a");
    EXPECT_EQ(list.files, (std::vector<OpenFile>{{"~/web/app.log", false},
                                                 {"localhost:5173", true},
                                                 {"/Users/a/web/.sock", true}}));
    EXPECT_EQ(list.total, 3);
    EXPECT_EQ(list.overflow(), 0);
    EXPECT_EQ(OpenFilesResolver::openFiles(files, "").files[0].name, "/Users/a/web/app.log");
    // A socket named like a path below home is not abbreviated.
    EXPECT_EQ(OpenFilesResolver::openFiles({{"/Users/a/x.sock", true}}, "/Users/a").files[0].name,
              "/Users/a/x.sock");
}

TEST(OpenFiles, DeduplicatesAndRecoversFromBrokenRecords) {
    // Same file on 5 and 6; a name without a type; type before any descriptor; a named
    // descriptor; an empty name. Each broken record is dropped, the next one still read.
    auto files = OpenFilesResolver::parseOpenFiles(
        "f5\ntREG\nn/x\nf6\ntREG\nn/x\nf7\nn/tmp/x\ntREG\nn/tmp/y\nf-1\ntREG\nn/neg\n"
        "fmem\ntREG\nn/lib.so\nf11\ntREG\nn\nf12\ntIPv6\nn[::1]:8000\n");
    EXPECT_EQ(files, (std::vector<OpenFile>{{"/x", false}, {"/neg", false}, {"[::1]:8000", true}}));
}

TEST(OpenFiles, CapCountsEverything) {
    std::vector<OpenFile> files;
    for (int i = 0; i < 20; ++i) files.push_back({"/f" + std::to_string(i), false});
    struct Case {
        std::int64_t cap;
        size_t files;
        std::int64_t overflow;
    } cases[] = {{15, 15, 5}, {0, 0, 20}, {20, 20, 0}, {100, 20, 0}};
    for (const auto& c : cases) {
        auto list = OpenFilesResolver::openFiles(files, "", c.cap);
        EXPECT_EQ(list.files.size(), c.files) << c.cap;
        EXPECT_EQ(list.total, 20);
        EXPECT_EQ(list.overflow(), c.overflow);
    }
}

TEST(OpenFiles, ReadsALiveProcess) {
    vorlent::testing::TempDir tmp;
    std::string path = (tmp.path() / "held.log").string();
    std::ofstream held(path);
    held << "x" << std::flush;
    auto read = makeProcessSource(ProcessSource::Kind::builtIn)->openFiles(::getpid());
    ASSERT_FALSE(read.failed()) << read.error;
    auto list = OpenFilesResolver::openFiles(read.value, "", 1000);
    bool found = false;
    for (const auto& file : list.files) found = found || (file.name == path && !file.isSocket);
    EXPECT_TRUE(found);
    // No such process: the read fails, which is not an empty list of files.
    EXPECT_TRUE(makeProcessSource(ProcessSource::Kind::builtIn)->openFiles(-5).failed());
}
