// SPDX-License-Identifier: BSD-3-Clause
// quadrel-cli as a Unix tool: option forms, streams, atomic output, formats, parallel and resumed batches.
#include "core/feature_catalog.h"
#include "platform/codec_png.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quadrel {
namespace {

namespace fs = std::filesystem;

struct CliResult {
    int status = -1;
    std::string out, err;
};

std::vector<std::string> split(const std::string& args) {
    std::vector<std::string> v;
    std::istringstream in(args);
    std::string a;
    while (in >> a)
        v.push_back(a);
    return v;
}

// A running quadrel-cli with its standard output and error on pipes.
struct Child {
    pid_t pid = -1;
    int out = -1, err = -1;
};

// `ignored` signals are ignored in the child, as nohup and a shell's background jobs do; it then leads a
// process group of its own, so that a signal can reach its workers too.
Child start(const std::vector<std::string>& args, const std::string& stdinFile = "",
            const std::vector<int>& ignored = {}) {
    int o[2], e[2];
    if (pipe(o) != 0 || pipe(e) != 0) std::abort();
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(o[1], 1);
        dup2(e[1], 2);
        close(o[0]), close(o[1]), close(e[0]), close(e[1]);
        for (int sig : ignored)
            signal(sig, SIG_IGN);
        if (!ignored.empty()) setpgid(0, 0);
        const int in = open(stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY);
        dup2(in, 0);
        std::vector<char*> argv{const_cast<char*>(QUADREL_CLI)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(QUADREL_CLI, argv.data());
        _exit(127);
    }
    close(o[1]);
    close(e[1]);
    c.out = o[0];
    c.err = e[0];
    return c;
}

// Reads both pipes to their end and waits for the process.
CliResult finish(Child c, std::string err = "") {
    CliResult r;
    r.err = std::move(err);
    pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open;
            } else {
                (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int raw = 0;
    waitpid(c.pid, &raw, 0);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return r;
}

CliResult cli(const std::vector<std::string>& args, const std::string& stdinFile = "") {
    return finish(start(args, stdinFile));
}
CliResult cli(const std::string& args, const std::string& stdinFile = "") {
    return cli(split(args), stdinFile);
}

// Kills the run once `lines` lines arrived on its stderr, then collects it.
CliResult killAfter(Child c, int lines, int sig) {
    std::string err;
    char ch;
    int seen = 0;
    while (seen < lines && read(c.err, &ch, 1) == 1) {
        err += ch;
        if (ch == '\n') ++seen;
    }
    kill(c.pid, sig);
    return finish(c, err);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        v.push_back(l);
    return v;
}

void writePng(const fs::path& path, int width, int height, int seed) {
    BitmapPtr b = Bitmap::create(width, height, PixelFormat::Argb32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Dark squares on a grid; the seed moves and sizes them, so every file has its own numbers.
            const int cx = (x + seed * 3) % 24, cy = (y + seed) % 20;
            const bool cell = cx >= 4 && cx < 10 + seed % 7 && cy >= 5 && cy < 12 + seed % 5;
            b->row32(y)[x] = cell ? 0xFF303030u : 0xFFD0D0D0u;
        }
    b->setResolution(254.0f, 254.0f);
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(encodePng(*b, bytes, error)) << error;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct CliIo : ::testing::Test {
    fs::path dir;
    std::string a, b; // two small pictures
    CliIo() {
        dir = fs::temp_directory_path() / ("quadrel-cli-io-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        a = (dir / "a.png").string();
        b = (dir / "b.png").string();
        writePng(a, 60, 50, 1);
        writePng(b, 60, 50, 2);
    }
    ~CliIo() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // Many distinct pictures (and their list file); a big size makes a run long enough to be killed mid-way.
    std::string manyPictures(int count, int size, const std::string& prefix = "p") {
        const std::string list = path(prefix + "-list.txt");
        std::ofstream l(list);
        const fs::path first = dir / (prefix + "0.png");
        writePng(first, size, size, 0);
        for (int i = 0; i < count; ++i) {
            const fs::path p = dir / (prefix + std::to_string(i) + ".png");
            if (i > 0) {
                if (size > 200)
                    fs::copy_file(first, p); // same picture, its own name
                else
                    writePng(p, size, size, i);
            }
            l << p.string() << "\n";
        }
        return list;
    }
};

TEST_F(CliIo, ShortAndLongFormsAreTheSameOption) {
    const CliResult ref = cli("measure --features Area,Perimeter --jobs 1 " + a + " " + b);
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::string out = path("out.csv");
    struct Case {
        std::string args;
        bool toFile;
    };
    const Case cases[] = {
        {"measure -f Area,Perimeter -j 1 " + a + " " + b, false},
        {"measure --features=Area,Perimeter -j 2 -q " + a + " " + b, false},
        {"measure -f Area,Perimeter -o " + out + " " + a + " " + b, true},
        {"measure -f Area,Perimeter --output " + out + " " + a + " " + b, true},
        {"measure -f Area,Perimeter --output=" + out + " " + a + " " + b, true},
        {"measure -f Area,Perimeter -o - --verbose " + a + " " + b, false},
        {"measure -f Area,Perimeter -v -o /dev/stdout " + a + " " + b, false}, // a device is written, not replaced
    };
    for (const Case& c : cases) {
        fs::remove(out);
        const CliResult r = cli(c.args);
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(c.toFile ? slurp(out) : r.out, ref.out) << c.args;
        if (c.toFile) {
            EXPECT_TRUE(r.out.empty()) << c.args;
        }
    }
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status("/dev/stdout"))); // not replaced by a table
}

TEST_F(CliIo, StreamsHeadersAndColumns) {
    const std::string list = path("list.txt");
    std::ofstream(list) << a << "\n\n" << b << "\n"; // blank lines are skipped
    const std::string empty = path("empty.txt");
    std::ofstream(empty).flush();
    const std::string one = path("one.txt");
    std::ofstream(one) << a << "\n";

    const CliResult single = cli("measure -f Area,Perimeter " + a);
    ASSERT_EQ(single.status, 0) << single.err;
    const std::vector<std::string> singleLines = lines(single.out);
    ASSERT_GE(singleLines.size(), 2u);
    EXPECT_EQ(singleLines[0], "Id,Area,Perimeter");

    struct Case {
        std::string args, stdinFile;
        std::function<void(const CliResult&)> check;
    };
    const Case cases[] = {
        {"measure -f Area,Perimeter -", a, [&](const CliResult& r) { EXPECT_EQ(r.out, single.out); }},
        {"measure -f Area,Perimeter --with-file " + a, "",
         [&](const CliResult& r) {
             EXPECT_EQ(lines(r.out)[0], "Id,File,Area,Perimeter");
             EXPECT_EQ(lines(r.out)[1].substr(0, 11 + a.size() + 1), "4278190081," + a + ",");
         }},
        {"measure -f Area,Perimeter --files-from " + one, "",
         [&](const CliResult& r) { EXPECT_EQ(lines(r.out)[0], "Id,File,Area,Perimeter"); }},
        {"measure -f Area,Perimeter --files-from - " + b, list,
         [&](const CliResult& r) {
             // The arguments first, then the list.
             EXPECT_EQ(lines(r.out)[1].find("," + b + ","), 10u);
             EXPECT_EQ(lines(r.out).back().find("," + b + ","), 10u);
             EXPECT_NE(r.out.find("," + a + ","), std::string::npos);
         }},
        {"measure -f Area,Perimeter --header never " + a, "",
         [&](const CliResult& r) { EXPECT_EQ(r.out, single.out.substr(singleLines[0].size() + 1)); }},
        {"measure -f Area,Perimeter --header always --files-from " + empty, "",
         [&](const CliResult& r) { EXPECT_EQ(r.out, "Id,File,Area,Perimeter\n"); }},
        {"measure -f Area,Perimeter --files-from " + empty, "", [&](const CliResult& r) { EXPECT_EQ(r.out, ""); }},
        {"measure -f Area,Perimeter --format tsv " + a, "",
         [&](const CliResult& r) {
             EXPECT_EQ(lines(r.out)[0], "Id\tArea\tPerimeter");
             std::string csv = r.out;
             std::replace(csv.begin(), csv.end(), '\t', ',');
             EXPECT_EQ(csv, single.out);
         }},
        {"stats -f Area --with-file " + a, "",
         [&](const CliResult& r) { EXPECT_EQ(lines(r.out)[0], "Statistic,File,Area"); }},
        {"classes --files-from " + one, "",
         [&](const CliResult& r) { EXPECT_EQ(lines(r.out)[0], "File,Class,Size,Cells"); }},
    };
    for (const Case& c : cases) {
        const CliResult r = cli(c.args, c.stdinFile);
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        ASSERT_FALSE(c.args.empty());
        c.check(r);
    }
}

TEST_F(CliIo, UsageErrorsAndFailuresLeaveTheOutputUntouched) {
    const std::string out = path("out.csv");
    for (const char* bad :
         {"--min-size abc", "--format xml", "--jobs 0", "-j x", "--nope", "--header sometimes", "--skip-done",
          "-o x.csv --output-dir .", "--format json --header never", "-q -v", "--threshold 9", "- -"}) {
        std::ofstream(out) << "old table\n";
        const CliResult r = cli("measure -o " + out + " " + bad + " " + a);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("quadrel-cli: "), std::string::npos) << bad;
        EXPECT_EQ(slurp(out), "old table\n") << bad;
    }
    // A list that cannot be read is no usage error, but nothing is written either.
    const CliResult r = cli("measure -o " + out + " --files-from " + path("nolist.txt"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nolist.txt: cannot open: No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(out), "old table\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3); // no temporary left
}

TEST_F(CliIo, ListLinesAreBoundedPaths) {
    const std::string out = path("out.csv");
    const std::string list = path("list.txt");
    auto writeList = [&](const std::string& text) { std::ofstream(list, std::ios::binary) << text; };
    const std::string longest(PATH_MAX - 1, 'x'), tooLong(PATH_MAX, 'x');
    struct Case {
        std::string name, list, text; // the list's text is written to list.txt when not empty
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"endless zeros", "/dev/zero", "", "/dev/zero: line 1 holds a NUL byte"},
        // The path before the NUL is a picture that must not be measured in its place.
        {"a NUL in a line", list, a + "\n" + b + "\n" + a + std::string(1, '\0') + "junk\n",
         "list.txt: line 3 holds a NUL byte"},
        {"a line longer than a path", list, a + "\n" + tooLong + "\n", "list.txt: line 2 is longer than any path"},
    };
    for (const Case& c : cases) {
        if (!c.text.empty()) writeList(c.text);
        std::ofstream(out) << "old table\n";
        const CliResult r = cli("measure -o " + out + " --files-from " + c.list);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(slurp(out), "old table\n") << c.name;
    }
    // The longest path a line may hold is read as a path (which then does not exist).
    writeList(a + "\n" + longest + "\r\n");
    const CliResult r = cli("measure --files-from " + list);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(longest + ": cannot open: File name too long"), std::string::npos) << r.err.substr(0, 200);
    EXPECT_EQ(lines(r.out).size(), lines(cli("measure --with-file " + a).out).size());
}

TEST_F(CliIo, ARunWithoutRowsKeepsTheOldTable) {
    const std::string out = path("out.csv");
    struct Case {
        std::string args;
        int status;
        bool replaced;      // the old table gave way to the run's
        std::string reason; // a part of stderr
    };
    const std::vector<Case> cases = {
        {"measure " + path("none.png"), 1, false, "none.png: cannot open"},
        {"measure --format json " + path("none.png") + " " + path("none2.png"), 1, false, "none2.png: cannot open"},
        {"stats -j 2 " + path("none.png") + " " + dir.string(), 1, false, "Is a directory"},
        // Files the options name are checked once, before any input: a usage error.
        {"measure --roi " + path("none.xml") + " " + a, 2, false, "--roi " + path("none.xml") + ": cannot open"},
        {"measure --rule " + path("none.slt") + " " + a + " " + b, 2, false, "--rule " + path("none.slt")},
        {"classes --labels " + dir.string() + " " + a, 2, false, "--labels " + dir.string() + ": cannot open"},
        // One row is a table: it replaces the old one, and the failure is still told.
        {"measure " + path("none.png") + " " + a, 1, true, "none.png: cannot open"},
    };
    for (const Case& c : cases) {
        std::ofstream(out) << "old table\n";
        std::vector<std::string> args = split(c.args);
        args.insert(args.begin() + 1, {"-o", out});
        const CliResult r = cli(args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.args << "\n" << r.err;
        if (c.replaced)
            EXPECT_NE(slurp(out).find(a), std::string::npos) << c.args;
        else
            EXPECT_EQ(slurp(out), "old table\n") << c.args;
    }
    // Without an old table none is made; save and export-image check the option files as well.
    fs::remove(out);
    EXPECT_EQ(cli("measure -o " + out + " " + path("none.png")).status, 1);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(cli("save --roi " + path("none.xml") + " " + a + " " + path("a.ddm")).status, 2);
    EXPECT_EQ(cli("export-image --labels " + path("none.tif") + " " + a + " " + path("x.png")).status, 2);
    EXPECT_FALSE(fs::exists(path("a.ddm")));
    EXPECT_FALSE(fs::exists(path("x.png")));
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
}

TEST_F(CliIo, ATableNeverReplacesAnInputOrAReadOnlyFile) {
    const std::string list = path("list.txt"), roi = path("r.xml"), link = path("link.png"), hard = path("hard.png");
    std::ofstream(list) << a << "\n";
    std::ofstream(roi) << "<not a template/>\n";
    fs::create_symlink(a, link);
    fs::create_hard_link(b, hard);
    const std::string picture = slurp(a);
    struct Case {
        std::string args; // the output comes first
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"measure -o " + a + " " + a, a + " is an input"},
        {"measure -o " + link + " " + b + " " + a, link + " is the same file as the input " + a},
        {"stats -o " + hard + " " + a + " " + b, hard + " is the same file as the input " + b},
        {"classes -o " + list + " --files-from " + list, list + " is an input"},
        {"measure -o " + roi + " --roi " + roi + " " + a, roi + " is an input"},
        {"info -o " + a + " " + b + " " + a, a + " is an input"},
    };
    for (const Case& c : cases) {
        const fs::path out = split(c.args)[2];
        const std::string before = slurp(out);
        const CliResult r = cli(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(slurp(out), before) << c.args;
    }
    EXPECT_EQ(slurp(a), picture);

    // A file made read-only stays as it is (today's tables go beside it, or elsewhere).
    const std::string readOnly = path("kept.csv");
    std::ofstream(readOnly) << "kept\n";
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    for (const char* command : {"measure", "info"}) {
        const CliResult r = cli(std::string(command) + " -o " + readOnly + " " + a);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.err.find(readOnly + ": cannot write: the file is read-only"), std::string::npos) << r.err;
        EXPECT_EQ(slurp(readOnly), "kept\n") << command;
    }
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
}

TEST_F(CliIo, StandardInputCopiesAreBoundedAndNeverLeftBehind) {
    // The runs' temporary folder is the test's own, so that whatever they leave shows.
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    struct Tmpdir {
        std::string old;
        bool had;
        explicit Tmpdir(const std::string& dir) : had(std::getenv("TMPDIR") != nullptr) {
            if (had) old = std::getenv("TMPDIR");
            setenv("TMPDIR", dir.c_str(), 1);
        }
        ~Tmpdir() { had ? setenv("TMPDIR", old.c_str(), 1) : unsetenv("TMPDIR"); }
    } tmpdir(tmp.string());
    auto left = [&] { return std::distance(fs::directory_iterator(tmp), fs::directory_iterator()); };

    // A TIFF header and then nothing but zeros: more than a picture of 10 000 pixels can take.
    const std::string zeros = path("zeros.tif");
    {
        std::ofstream z(zeros, std::ios::binary);
        z.write("II*\0", 4);
        const std::string block(1 << 20, '\0');
        for (int i = 0; i < 3; ++i)
            z << block;
    }
    struct Case {
        std::string args, stdinFile;
        int status;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"measure -", "/dev/zero", 1, "-: standard input holds no picture or document this program reads"},
        {"stats --max-pixels 10000 -", zeros, 1, "more than a picture within the pixel limit can take"},
        {"measure -o " + path("t.csv") + " -", a, 0, ""},
        {"classes - " + b, a, 0, ""},
    };
    for (const Case& c : cases) {
        const CliResult r = cli(c.args, c.stdinFile);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(left(), 0) << c.args;
    }

    // Ended by a signal while it copies: the copy goes too.
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Child child = start(split("measure -"), fifo);
    const int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    std::string start = slurp(a);
    start.resize(100000, '\0'); // more than one read, and then the writer stays silent
    ASSERT_EQ(write(w, start.data(), start.size()), static_cast<ssize_t>(start.size()));
    bool copying = false;
    for (int i = 0; i < 1000 && !copying; ++i) {
        for (const auto& e : fs::directory_iterator(tmp))
            copying = copying || fs::exists(e.path() / "stdin");
        if (!copying) usleep(10000);
    }
    EXPECT_TRUE(copying);
    kill(child.pid, SIGTERM);
    const CliResult killed = finish(child);
    close(w);
    EXPECT_EQ(killed.status, 128 + SIGTERM) << killed.err;
    EXPECT_EQ(left(), 0);

    // A copy a SIGKILL left behind is swept away by the next run that copies; a running process's stays.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const fs::path stale = tmp / ("quadrel-" + std::to_string(gone) + "-stdin-AbCdEf");
    const fs::path live = tmp / ("quadrel-" + std::to_string(getpid()) + "-stdin-AbCdEf");
    for (const fs::path& f : {stale, live}) {
        fs::create_directories(f);
        std::ofstream(f / "stdin") << "left";
    }
    EXPECT_EQ(cli("measure -", a).status, 0);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live / "stdin"));
    fs::remove_all(live);
}

TEST_F(CliIo, NamesInMessagesCannotControlTheTerminal) {
    // Escape sequences, a lone byte that is no UTF-8, a C1 control; UTF-8 text stays as it is.
    const std::string odd = path("red\x1b[31m\xff\xc2\x9bname-\xc2\xb5m.png");
    const std::string shown = path("red\\x1b[31m\\xff\\xc2\\x9bname-\xc2\xb5m.png");
    std::ofstream(odd) << "no picture";
    for (const std::string& args : {"measure " + odd, "stats " + a + " " + odd, "info " + odd, "measure -v " + odd,
                                    "measure --format \x1b[2J " + a}) {
        const CliResult r = cli(split(args));
        EXPECT_NE(r.status, 0) << args;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\xff'), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << r.err;
        if (args.find("--format") == std::string::npos)
            EXPECT_NE(r.err.find(shown + ": "), std::string::npos) << args << "\n" << r.err;
        else
            EXPECT_NE(r.err.find("not '\\x1b[2J'"), std::string::npos) << r.err;
    }
}

TEST_F(CliIo, ErrorsCarryTheSystemsReason) {
    const CliResult r = cli("measure " + path("nope.png") + " " + dir.string() + " " + a);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("quadrel-cli: " + path("nope.png") + ": cannot open: No such file or directory\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("quadrel-cli: " + dir.string() + ": cannot open: Is a directory\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(lines(r.out)[0].substr(0, 8), "Id,File,"); // the good file is still measured
    const CliResult save = cli("save " + path("nope.png") + " " + path("x.ddm"));
    EXPECT_EQ(save.status, 1);
    EXPECT_NE(save.err.find("nope.png: cannot open: No such file or directory"), std::string::npos) << save.err;
    // A write that fails names the input and the output once each, with the system's reason.
    for (const char* command : {"save", "export-image"}) {
        for (const char* name : {"x.ddm", "x.png"}) {
            const std::string out = path("nodir") + "/" + name;
            const CliResult w = cli(std::string(command) + " " + a + " " + out);
            EXPECT_EQ(w.status, 1) << command << " " << name;
            EXPECT_EQ(w.err, "quadrel-cli: " + a + ": " + out + ": cannot write in its folder: No such file or directory\n")
                << command << " " << name;
        }
    }
}

TEST_F(CliIo, KillingARunLeavesThePreviousOutput) {
    const std::string list = manyPictures(40, 1024);
    const std::string out = path("cells.csv");
    for (int sig : {SIGTERM, SIGKILL}) {
        std::ofstream(out) << "old table\n";
        // -v prints a line per finished file: after the second the run is surely half done.
        const CliResult r =
            killAfter(start(split("measure -f all -j 1 -v -o " + out + " --files-from " + list)), 2, sig);
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        EXPECT_EQ(slurp(out), "old table\n") << strsignal(sig);
        int parts = 0;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().find(".part-") != std::string::npos) ++parts, fs::remove(e.path());
        // A caught signal removes the temporary table; SIGKILL cannot be caught, and leaves it beside.
        EXPECT_EQ(parts, sig == SIGTERM ? 0 : 1) << strsignal(sig);
    }
}

TEST_F(CliIo, IgnoredHangupAndInterruptStayIgnored) {
    const std::string list = manyPictures(6, 700);
    const std::string out = path("cells.csv");
    const fs::path tables = dir / "tables";
    fs::create_directories(tables);
    struct Case {
        const char* args;
        bool folder; // tables in --output-dir
    };
    const Case cases[] = {
        {"measure -j 1 -v -o ", false},
        {"measure -j 2 -v -o ", false},
        {"stats -j 2 -v --output-dir ", true},
    };
    for (const Case& c : cases) {
        fs::remove(out);
        const std::string args = std::string(c.args) + (c.folder ? tables.string() : out) + " --files-from " + list;
        Child child = start(split(args), "", {SIGHUP, SIGINT});
        // After each of the first two finished files (the workers and the output are set up by then), the
        // whole process group gets a hangup and an interrupt.
        std::string err;
        char ch;
        int seen = 0;
        while (seen < 2 && read(child.err, &ch, 1) == 1) {
            err += ch;
            if (ch != '\n') continue;
            ++seen;
            kill(-child.pid, SIGHUP);
            kill(-child.pid, SIGINT);
        }
        EXPECT_EQ(seen, 2) << args << "\n" << err;
        const CliResult r = finish(child, err);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
        if (c.folder) {
            // Six tables beside the folder's hidden record of what made them.
            EXPECT_EQ(std::count_if(fs::directory_iterator(tables), fs::directory_iterator(),
                                    [](const auto& e) { return e.path().filename().string()[0] != '.'; }),
                      6)
                << args;
        } else {
            // The File column of every row: all six pictures are in the table.
            std::set<std::string> files;
            for (const std::string& l : lines(slurp(out))) {
                const size_t from = l.find(',') + 1, to = l.find(".png");
                if (to != std::string::npos) files.insert(l.substr(from, to - from));
            }
            EXPECT_EQ(files.size(), 6u) << args << "\n" << slurp(out).substr(0, 300);
        }
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << args;
    }
}

TEST_F(CliIo, TablesAKilledRunLeftAreRemovedByTheNextRunThere) {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone), live = std::to_string(getpid());
    const fs::path tables = dir / "tables";
    fs::create_directories(tables);
    struct Part {
        fs::path file;
        bool stays;
    };
    const std::vector<Part> parts = {
        {dir / (".cells.csv.part-" + dead + "-AbCdEf"), false},
        {dir / (".other.tsv.part-" + dead + "-a1b2c3d4"), false}, // another table's, as quadrel.batch names it
        {dir / (".cells.csv.part-" + live + "-AbCdEf"), true},    // its writer runs
        {dir / ".cells.csv.part-AbCdEf", true},                   // no writer named
        {dir / ("cells.csv.part-" + dead + "-AbCdEf"), true},     // not a hidden temporary file
        {tables / (".a.png.csv.part-" + dead + "-AbCdEf"), false},
    };
    for (const Part& p : parts)
        std::ofstream(p.file) << "half a table";
    EXPECT_EQ(cli("measure -o " + path("cells.csv") + " " + a).status, 0);
    EXPECT_EQ(cli("stats --output-dir " + tables.string() + " " + a + " " + b).status, 0);
    for (const Part& p : parts)
        EXPECT_EQ(fs::exists(p.file), p.stays) << p.file;
}

TEST_F(CliIo, SkipDoneCompletesAKilledBatch) {
    const std::string list = manyPictures(16, 1024);
    const fs::path tables = dir / "tables", fresh = dir / "fresh";
    fs::create_directories(tables);
    fs::create_directories(fresh);
    const CliResult killed = killAfter(
        start(split("measure -j 2 -v --output-dir " + tables.string() + " --files-from " + list)), 3, SIGKILL);
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    size_t done = 0;
    for (const auto& e : fs::directory_iterator(tables)) {
        // A kill while a table was being written leaves its hidden temporary, never a table's name.
        if (e.path().filename().string().rfind(".", 0) == 0) continue;
        ASSERT_EQ(e.path().extension(), ".csv") << e.path();
        ++done;
    }
    EXPECT_GE(done, 3u);
    EXPECT_LT(done, 16u);

    const CliResult resumed =
        cli("measure -j 2 -v --skip-done --output-dir " + tables.string() + " --files-from " + list);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    size_t skipped = 0;
    for (const std::string& l : lines(resumed.err))
        skipped += l.find(": skipped, ") != std::string::npos;
    EXPECT_EQ(skipped, done);

    ASSERT_EQ(cli("measure -j 2 --output-dir " + fresh.string() + " --files-from " + list).status, 0);
    size_t same = 0;
    for (const auto& e : fs::directory_iterator(fresh)) {
        if (e.path().filename() == ".quadrel-cli-tables") continue;
        EXPECT_EQ(slurp(tables / e.path().filename()), slurp(e.path())) << e.path();
        ++same;
    }
    EXPECT_EQ(same, 16u);
    EXPECT_TRUE(fs::exists(tables / "p7.png.csv"));

    // Two inputs that would write one table are refused before anything runs.
    EXPECT_EQ(cli("measure --output-dir " + fresh.string() + " " + a + " " + dir.string() + "/./a.png").status, 2);
}

// --skip-done keeps only a table that this run would write the same: same command, options and columns.
TEST_F(CliIo, SkipDoneRedoesTablesMadeOtherwise) {
    const fs::path tables = dir / "new" / "tables"; // --output-dir makes its folders
    // --with-file: one input or two, the columns stay the same.
    const std::string to = " --with-file --output-dir " + tables.string() + " ";
    ASSERT_EQ(cli("measure -f Area" + to + a + " " + b).status, 0);
    EXPECT_EQ(lines(slurp(tables / "a.png.csv"))[0], "Id,File,Area");

    struct Case {
        std::string args;
        std::string header; // of a.png.csv afterwards
        bool skipped;
    };
    const Case cases[] = {
        {"measure -f Area", "Id,File,Area", true},
        {"measure -f Area --format csv --header auto", "Id,File,Area", true}, // the defaults, spelled out
        {"measure -f Area,Perimeter", "Id,File,Area,Perimeter", false},         // other columns
        {"measure -f Area,Perimeter --min-size 30", "Id,File,Area,Perimeter", false}, // other options
        {"stats -f Area,Perimeter --min-size 30", "Statistic,File,Area,Perimeter", false}, // another command
        {"stats -f Area,Perimeter --min-size 30", "Statistic,File,Area,Perimeter", true},
    };
    for (const Case& c : cases) {
        const CliResult r = cli(c.args + " -v --skip-done" + to + a);
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(r.err.find(": skipped, ") != std::string::npos, c.skipped) << c.args << ": " << r.err;
        EXPECT_EQ(r.err.find(": made again") != std::string::npos, !c.skipped) << c.args << ": " << r.err;
        EXPECT_EQ(lines(slurp(tables / "a.png.csv"))[0], c.header) << c.args;
    }
    // b.png's table, untouched by the runs on a.png, still counts as done for its own options.
    const CliResult again = cli("measure -f Area -v --skip-done" + to + b);
    EXPECT_NE(again.err.find(": skipped, "), std::string::npos) << again.err;
    // A table nobody recorded (an older run, or a file put there) is made again, not trusted.
    std::ofstream(tables / "c.png.csv") << "Id,Area\n1,2\n";
    fs::copy_file(a, dir / "c.png");
    const CliResult unknown = cli("measure -f Area --skip-done" + to + path("c.png"));
    ASSERT_EQ(unknown.status, 0) << unknown.err;
    EXPECT_NE(unknown.err.find("carries no record"), std::string::npos) << unknown.err;
    EXPECT_EQ(lines(slurp(tables / "c.png.csv"))[1].rfind("4278190081," + path("c.png") + ",", 0), 0u);

    // A file where the folder should be is an error, with nothing written.
    std::ofstream(path("plain")) << "x";
    const CliResult blocked = cli("measure --output-dir " + path("plain") + "/sub " + a);
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.err.find("plain"), std::string::npos) << blocked.err;
}

// info on a document describes the picture it holds and the calibration it was saved with.
TEST_F(CliIo, InfoDescribesADocument) {
    const std::string ddm = path("a.ddm");
    ASSERT_EQ(cli("save --pixel-size 0.5um " + a + " " + ddm).status, 0);
    const CliResult r = cli("info " + a + " " + ddm);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rows = lines(r.out);
    ASSERT_EQ(rows.size(), 3u);
    auto fields = [](const std::string& row) {
        std::vector<std::string> f;
        std::stringstream in(row);
        for (std::string x; std::getline(in, x, ',');)
            f.push_back(x);
        return f;
    };
    const std::vector<std::string> picture = fields(rows[1]), document = fields(rows[2]);
    ASSERT_EQ(document.size(), 14u) << rows[2];
    EXPECT_EQ(document[1], "Quadrel document");
    // Size, pages, channels, samples and their range are the picture's.
    for (size_t c = 2; c <= 9; ++c)
        EXPECT_EQ(document[c], picture[c]) << rows[0] << "\n" << rows[1] << "\n" << rows[2];
    EXPECT_NE(rows[2].find(",0.5,0.5,um,document"), std::string::npos) << rows[2];
    EXPECT_NE(lines(cli("info --pixel-size 2mm " + ddm).out)[1].find(",2,2,mm,--pixel-size"), std::string::npos);
    // -v: the document's analysis, with as many cells as its table has rows.
    const CliResult verbose = cli("info -v " + ddm);
    const size_t cells = lines(cli("measure -f Area " + ddm).out).size() - 1;
    EXPECT_GT(cells, 0u);
    EXPECT_NE(verbose.err.find("threshold the label image of the document; " + std::to_string(cells) + " cells\n"),
              std::string::npos)
        << verbose.err;
    // Something that only looks like a document by its name is reported, not described.
    std::ofstream(path("junk.ddm")) << "junk";
    const CliResult junk = cli("info " + path("junk.ddm"));
    EXPECT_EQ(junk.status, 1);
    EXPECT_NE(junk.err.find("junk.ddm: "), std::string::npos);
}

TEST_F(CliIo, ParallelRunsWriteWhatOneJobWrites) {
    const std::string list = manyPictures(50, 70);
    {
        // A damaged file in the middle: reported in its place by either.
        std::ofstream l(list, std::ios::app);
        l << path("nope.png") << "\n" << path("p3.png") << "\n";
    }
    for (const char* command : {"measure -f all", "stats", "classes", "measure --format json", "stats --format tsv"}) {
        const CliResult one = cli(std::string(command) + " -j 1 --files-from " + list);
        const CliResult two = cli(std::string(command) + " -j 2 --files-from " + list);
        EXPECT_EQ(one.status, 1) << command;
        EXPECT_EQ(two.status, 1) << command;
        EXPECT_EQ(one.out, two.out) << command;
        EXPECT_EQ(one.err, two.err) << command;
        EXPECT_GT(one.out.size(), 1000u) << command;
    }
}

TEST_F(CliIo, JsonHoldsOneObjectPerFileWithItsDescription) {
    const std::string json = path("cells.json");
    const CliResult r = cli("measure -f Area,FeretMax --format json --min-size 5 -o " + json + " " + a + " " + b);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string script = path("check.py");
    std::ofstream(script)
        << "import json, sys\n"
           "d = json.load(open(sys.argv[1]))\n"
           "assert isinstance(d, list) and len(d) == 2, d\n"
           "for f in d:\n"
           "    assert set(f) == {'file', 'program', 'calibration', 'units', 'threshold', 'options',"
           " 'cell_count', 'cells'}, f.keys()\n"
           "    assert f['units'] == {'Area': 'mm\u00B2', 'FeretMax': 'mm'}, f['units']\n"
           "    assert set(f['calibration']) == {'unit', 'pixels_per_unit_x', 'pixels_per_unit_y',"
           " 'source'}\n"
           "    assert f['calibration']['pixels_per_unit_x'] == 10, f['calibration']\n"
           "    assert f['calibration']['source'] == 'PNG resolution', f['calibration']\n"
           "    assert f['threshold']['method'] == 'automatic' and 0 < f['threshold']['level'] < 255\n"
           "    assert f['options']['min-size'] == '5' and f['options']['format'] == 'json'\n"
           "    assert f['cell_count'] == len(f['cells']) > 0\n"
           "    assert list(f['cells'][0]) == ['Id', 'File', 'Area', 'FeretMax']\n"
           "    assert f['cells'][0]['Id'] == 4278190081 and f['cells'][0]['File'] == f['file']\n"
           "print('ok')\n";
    const std::string cmd = "python3 " + script + " " + json + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, p);
    const int status = pclose(p);
    EXPECT_EQ(status, 0) << std::string(buf, n);
    EXPECT_EQ(std::string(buf, n), "ok\n");
}

TEST_F(CliIo, VersionFeatureListAndCompletion) {
    const CliResult v = cli("--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string("quadrel-cli ") + QUADREL_VERSION + "\n");

    for (const char* command : {"measure", "stats", "classes", "features", "save", "export-image", "completion"}) {
        const CliResult h = cli(std::string(command) + " --help");
        EXPECT_EQ(h.status, 0) << command;
        EXPECT_EQ(h.out.rfind(std::string("usage: quadrel-cli ") + command, 0), 0u) << h.out;
    }
    EXPECT_NE(cli("measure --help").out.find("-o, --output FILE"), std::string::npos);

    const CliResult f = cli("features");
    ASSERT_EQ(f.status, 0) << f.err;
    const std::vector<std::string> rows = lines(f.out);
    ASSERT_EQ(rows.size(), static_cast<size_t>(featureCount()) + 1);
    EXPECT_EQ(rows[0], "Id,Name,Kind,Unit,Calibrated,Definition");
    EXPECT_EQ(rows[2].substr(0, 24), "2,Area,area,mm\u00B2,yes,num");
    EXPECT_EQ(rows[8].substr(0, 25), "8,XCenter,length,px,no,me");
    EXPECT_EQ(rows[62].substr(0, 29), "62,Kurtosis(Y),ratio,,no,exce");
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].rfind(std::to_string(i) + ",", 0), 0u) << rows[i];
    EXPECT_EQ(lines(cli("features --unit um").out)[2].substr(0, 18), "2,Area,area,\u00B5m\u00B2,");
    // The columns of -f all are the features listed, in their order.
    const CliResult table = cli("measure -f all --sample");
    ASSERT_EQ(table.status, 0) << table.err;
    std::string header = "Id";
    for (size_t i = 1; i < rows.size(); ++i) {
        const size_t name = rows[i].find(',') + 1;
        header += "," + rows[i].substr(name, rows[i].find(',', name) - name);
    }
    EXPECT_EQ(lines(table.out)[0], header);

    // The completion script comes from the same table as the parser.
    const std::string script = path("complete.sh");
    std::ofstream(script) << "source <(\"" << QUADREL_CLI << "\" completion bash)\n"
                          << "complete_words() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _quadrel_cli;"
                             " echo \"${COMPREPLY[*]}\"; }\n"
                             "complete_words quadrel-cli mea\n"
                             "complete_words quadrel-cli measure --format ''\n"
                             "complete_words quadrel-cli stats --header a\n"
                             "complete_words quadrel-cli measure --out\n";
    FILE* p = popen(("bash " + script + " 2>&1").c_str(), "r");
    char buf[4096] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, p);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(std::string(buf, n), "measure\ncsv tsv json\nalways auto\n--output --output-dir\n");
}

} // namespace
} // namespace quadrel

namespace quadrel {
namespace {

TEST_F(CliIo, SavesAreReproducibleUnderSourceDateEpoch) {
    auto save = [&](const std::string& out) {
        const CliResult r = cli("save --fill-holes " + a + " " + path(out));
        EXPECT_EQ(r.status, 0) << r.err;
        return slurp(path(out));
    };
    ASSERT_EQ(setenv("SOURCE_DATE_EPOCH", "1700000000", 1), 0);
    const std::string first = save("1.ddm"), second = save("2.ddm");
    unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(first, second);
    // The recorded times are that moment: 1700000000 s after 1970 as 100 ns units since 1601.
    const uint64_t fileTime = 116444736000000000ull + 1700000000ull * 10000000ull;
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<char>(fileTime >> (8 * i));
    EXPECT_NE(first.find(bytes), std::string::npos);
    // Without it the times are those of the save, as they always were.
    EXPECT_NE(save("3.ddm"), first);
    EXPECT_EQ(cli("measure -f all " + path("1.ddm")).out, cli("measure -f all --fill-holes " + a).out);
}

} // namespace
} // namespace quadrel

namespace quadrel {
namespace {

// The children of a process, from /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    pid_t p;
    while (in >> p)
        out.push_back(p);
    return out;
}

TEST_F(CliIo, AWorkerThatDiesFailsOnlyItsFile) {
    const std::string list = manyPictures(30, 1024);
    const std::string out = path("cells.csv");
    Child c = start(split("measure -f Area -j 2 -v -o " + out + " --files-from " + list));
    std::string err;
    char ch;
    while (err.find('\n') == std::string::npos && read(c.err, &ch, 1) == 1)
        err += ch;
    const std::vector<pid_t> workers = childrenOf(c.pid);
    ASSERT_EQ(workers.size(), 2u);
    kill(workers[0], SIGKILL); // as a crash on a damaged file would end it
    const CliResult r = finish(c, err);
    size_t crashed = 0, described = 0;
    for (const std::string& l : lines(r.err)) {
        crashed += l.find(": the analysis crashed (Killed)") != std::string::npos;
        described += l.find(" cells") != std::string::npos;
    }
    // A worker killed in the middle of a file fails that file; one killed between two files loses
    // nothing. Either way a new worker takes over the rest and the run ends.
    EXPECT_LE(crashed, 1u) << r.err;
    EXPECT_EQ(crashed + described, 30u) << r.err;
    EXPECT_EQ(r.status, crashed ? 1 : 0) << r.err;
    std::set<std::string> files;
    for (const std::string& l : lines(slurp(out)))
        files.insert(l.substr(l.find(',') + 1, l.find(".png") - l.find(',')));
    EXPECT_EQ(files.size(), described + 1); // and the header
}

} // namespace
} // namespace quadrel

namespace quadrel {
namespace {

TEST_F(CliIo, EveryPageOfAStackIsAFileOfItsOwnInABatch) {
    // A 3-page 16-bit stack with 4, 5 and 6 cells, written by tifffile as another program would.
    const std::string stack = path("stack.tif");
    const std::string make = "/usr/bin/python3 -c \"import tifffile, numpy as np\n"
                             "for k in range(3):\n"
                             "    a = np.full((80, 80), 40000, np.uint16)\n"
                             "    for i in range(4 + k):\n"
                             "        a[10 + (15 * i) % 60:18 + (15 * i) % 60, 5 + 12 * i:11 + 12 * i] = 5000\n"
                             "    tifffile.imwrite('" +
                             stack + "', a, append=True, photometric='minisblack')\"";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const std::string args = " -f Area --page all " + stack + " " + a + " " + stack;
    const CliResult one = cli("measure -j 1" + args), two = cli("measure -j 2" + args);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, two.out);
    EXPECT_EQ(lines(one.out)[0], "Id,File,Page,Area");
    EXPECT_EQ(lines(one.out)[1], "4278190081," + stack + ",1,48");
    const CliResult json = cli("measure --format json -j 2" + args);
    size_t pages = 0;
    for (size_t at = 0; (at = json.out.find("\"page\":", at)) != std::string::npos; ++at)
        pages += std::isdigit(static_cast<unsigned char>(json.out[at + 7])) != 0; // not the option "all"
    EXPECT_EQ(pages, 7u);                                                         // 3 + 1 + 3
    EXPECT_NE(json.out.find("\"page\":3,\"program\""), std::string::npos);
    EXPECT_NE(json.out.find("\"cell_count\":6"), std::string::npos);
}

} // namespace
} // namespace quadrel
