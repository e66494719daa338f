// Weights file: byte layout, round trip, and all-or-nothing loading.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "inference/weights_file.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

// Per-process names: several test runs may share the temporary directory.
std::string temp_path(const std::string& name) {
    return testing::TempDir() + "tavik_weights_" + std::to_string(::getpid()) + "_" + name;
}

// Stream-buffer iterators copy raw bytes without skipping whitespace. A path that cannot be opened
// gives an empty string rather than an error.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is closed at the end of the statement, so the bytes can be read back once
// this returns. Opening truncates, which lets successive cases reuse one path.
void write_bytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(WeightsFileTest, ByteLayout) {
    Parameter p(2);
    p.data = {1.0f, -2.0f};
    const std::string path = temp_path("layout");
    save_weights_file(path, {&p}, LabelStats{});
    // The layout is an 8-byte count, mean 0.0 and std 1.0 as 4-byte floats, then an 8-byte length
    // and the values: 8 + 4 + 4 + 8 + 2 * 4 = 32. Integers and floats are little-endian, so 1.0f
    // (0x3f800000) appears as 00 00 80 3f. The explicit length is needed because the literal
    // contains zero bytes, and the first would otherwise end the string.
    const std::string expected(
        "\x01\0\0\0\0\0\0\0"
        "\0\0\0\0"
        "\0\0\x80\x3f"
        "\x02\0\0\0\0\0\0\0"
        "\0\0\x80\x3f"
        "\0\0\0\xc0",
        32);
    EXPECT_EQ(read_bytes(path), expected);
}

struct Model {
    Parameter a{3}, b{1}, c{2};
    Model() {
        a.data = {1.5f, -0.25f, 3.0f};
        b.data = {7.0f};
        c.data = {0.125f, -9.0f};
    }
    // The pointers refer to this object's own members, so they are valid only while the Model
    // lives. Their order is the order of the parameters in the file.
    std::vector<Parameter*> params() { return {&a, &b, &c}; }
};

TEST(WeightsFileTest, RoundTripKeepsValuesStatsAndStorage) {
    Model saved;
    const std::string path = temp_path("roundtrip");
    save_weights_file(path, saved.params(), LabelStats{2.5f, 0.75f});
    EXPECT_EQ(read_bytes(path).size(), 16u + (8 + 12) + (8 + 4) + (8 + 8));

    Model loaded;
    // A new Model starts with the same values as the saved one, so without zeroing, a load that
    // did nothing would pass.
    for (Parameter* p : loaded.params()) std::fill(p->data.begin(), p->data.end(), 0.0f);
    loaded.a.grad = {1.0f, 2.0f, 3.0f};
    // Loading must fill the existing buffers: a reallocated vector would leave earlier raw
    // pointers into the data dangling.
    const float* storage = loaded.a.data.data();
    LabelStats stats;
    load_weights_file(path, loaded.params(), stats);
    EXPECT_EQ(stats.mean, 2.5f);
    EXPECT_EQ(stats.std, 0.75f);
    EXPECT_EQ(loaded.a.data, saved.a.data);
    EXPECT_EQ(loaded.b.data, saved.b.data);
    EXPECT_EQ(loaded.c.data, saved.c.data);
    EXPECT_EQ(loaded.a.data.data(), storage);
    EXPECT_EQ(loaded.a.grad, (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

TEST(WeightsFileTest, FailedLoadsChangeNothing) {
    Model source;
    const std::string good_path = temp_path("good");
    save_weights_file(good_path, source.params(), LabelStats{2.5f, 0.75f});
    const std::string good = read_bytes(good_path);

    std::string wrong_size = good;
    // Offset 48 is the low byte of the third length: 16 header bytes, 20 for the first parameter
    // and 12 for the second. Five floats would also run past the end of the file, so expecting the
    // mismatch message requires the length to be compared before the values are read.
    wrong_size[16 + 8 + 12 + 8 + 4] = 5;  // the third parameter claims 5 floats
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // The full file has 64 bytes. Five bytes cut the count short, and it must then be reported as
    // 0 although the first byte is already 3. Ten bytes hold the whole count but only part of the
    // mean. Changing the first byte to 2 leaves a parameter's data over, yet the count mismatch
    // must be reported first.
    const Case cases[] = {
        {"empty", "", "load_weights: parameter count mismatch (0 vs 3)"},
        {"short count", good.substr(0, 5), "load_weights: parameter count mismatch (0 vs 3)"},
        {"one parameter fewer", std::string("\x02", 1) + good.substr(1),
         "load_weights: parameter count mismatch (2 vs 3)"},
        {"no statistics", good.substr(0, 10), "load_weights: file truncated"},
        {"third size differs", wrong_size, "load_weights: parameter size mismatch"},
        {"cut in the last values", good.substr(0, good.size() - 1), "load_weights: file truncated"},
        {"cut before a size", good.substr(0, 16 + 20 + 12), "load_weights: file truncated"},
        {"trailing bytes", good + "x", "load_weights: unexpected data after the last parameter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_path("bad");
        write_bytes(path, c.bytes);
        Model target;
        // No parameter in the source holds -1, so even one value copied before the failure would
        // show up in the checks below.
        for (Parameter* p : target.params()) std::fill(p->data.begin(), p->data.end(), -1.0f);
        LabelStats stats{9.0f, 9.0f};
        test::expect_throw_message<std::runtime_error>([&] { load_weights_file(path, target.params(), stats); },
                                                       c.message);
        for (Parameter* p : target.params()) EXPECT_EQ(p->data, std::vector<float>(p->data.size(), -1.0f));
        EXPECT_EQ(stats.mean, 9.0f);
        EXPECT_EQ(stats.std, 9.0f);
    }
}

TEST(WeightsFileTest, UnopenablePaths) {
    Model model;
    LabelStats stats;
    const std::string missing_dir = temp_path("no_such_dir") + "/w.bin";
    test::expect_throw_message<std::runtime_error>([&] { save_weights_file(missing_dir, model.params(), stats); },
                                                   "save_weights: cannot open " + missing_dir);
    test::expect_throw_message<std::runtime_error>([&] { load_weights_file(missing_dir, model.params(), stats); },
                                                   "load_weights: cannot open " + missing_dir);
}

TEST(WeightsFileTest, WriteErrorsAreReported) {
    Model model;
    // /dev/full accepts the open and fails every write; a device is written in place.
    EXPECT_THROW(save_weights_file("/dev/full", model.params(), LabelStats{}), std::runtime_error);
    // The struct keyword is required because a function named stat hides the type. The check then
    // proves that the save did not replace the device node with a regular file.
    struct stat info {};
    ASSERT_EQ(::stat("/dev/full", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST(WeightsFileTest, FailedSaveKeepsTheOldFile) {
    Model model;
    const std::string path = temp_path("keep");
    save_weights_file(path, model.params(), LabelStats{});
    const std::string before = read_bytes(path);

    // A file-size limit below the file's size makes the writes fail part-way.
    Parameter big(1000);
    std::vector<Parameter*> big_params{&big};
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default SIGXFSZ terminates the process when a write exceeds the limit; ignoring it turns
    // that into an ordinary write error.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // Only the soft limit is lowered, so the old value can be restored without privileges. The new
    // file needs 16 + 8 + 4000 = 4024 bytes, far above 100.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        save_weights_file(path, big_params, LabelStats{});
    } catch (const std::runtime_error& e) {
        // rfind from position 0 is a prefix test, so the message may carry further detail after
        // the path. The result goes into a flag and is checked only after the limit and the signal
        // handler are restored.
        threw = std::string(e.what()).rfind("save_weights: write failed for " + path, 0) == 0;
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(threw);
    EXPECT_EQ(read_bytes(path), before);

    // Nothing is left beside the target.
    const std::string dir = testing::TempDir();
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename().string().find(std::filesystem::path(path).filename().string() + ".tmp"),
                  std::string::npos);
    }
}

TEST(WeightsFileTest, SavingThroughASymlinkReplacesItsTarget) {
    Model model;
    const std::string target = temp_path("link_target");
    const std::string link = temp_path("link");
    save_weights_file(target, {}, LabelStats{});
    // create_symlink throws if the name already exists, so any leftover link is removed first;
    // removing a missing path is not an error.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
    save_weights_file(link, model.params(), LabelStats{});
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // The target began as a bare 16-byte header. Finding 64 bytes there shows that the save
    // followed the link.
    EXPECT_EQ(read_bytes(target).size(), 16u + 20 + 12 + 16);
}

}  // namespace
}  // namespace tavik
