// The support bundle's parts that keep secrets out of it: the archive file that is
// never written through something already at its path, the masking of secrets in
// any text, and config.ini as the programs read it, without its secrets.
#include "config_app/diagnose/support_bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace courier {
namespace {

namespace fs = std::filesystem;

// ---- the archive file ------------------------------------------------------------

TEST(BundleArchive, IsCreatedNewAndNeverThroughWhatIsAtItsPath) {
    struct Case {
        const char* name;
        // Puts something at `path`; `target` is where a link points.
        void (*place)(const fs::path& path, const fs::path& target);
    };
    const Case cases[] = {
        {"regular file",
         [](const fs::path& path, const fs::path&) { test::write_file(path, "old"); }},
        {"link to nothing",
         [](const fs::path& path, const fs::path& target) { fs::create_symlink(target, path); }},
        {"link to a file",
         [](const fs::path& path, const fs::path& target) {
             test::write_file(target, "old");
             fs::create_symlink(target, path);
         }},
        {"link to a link to nothing",
         [](const fs::path& path, const fs::path& target) {
             fs::create_symlink(target, path.string() + ".hop");
             fs::create_symlink(path.string() + ".hop", path);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path path = dir / "support.tar.gz";
        const fs::path target = dir / "elsewhere";
        c.place(path, target);
        const bool target_existed = fs::exists(target);
        try {
            bundle::TarGzWriter writer(path.string());
            writer.add("courier-support/x", "content");
            writer.finish();
            ADD_FAILURE() << "the archive was written";
        } catch (const bundle::BundleError& e) {
            EXPECT_NE(std::string(e.what()).find("exists already"), std::string::npos) << e.what();
        }
        EXPECT_EQ(fs::exists(target), target_existed);
        if (target_existed) {
            EXPECT_EQ(test::read_file(target), "old");
        }
        if (fs::is_regular_file(fs::symlink_status(path))) {
            EXPECT_EQ(test::read_file(path), "old");
        }
    }

    // A free name is created and written.
    test::TempDir dir;
    const fs::path path = dir / "support.tar.gz";
    bundle::TarGzWriter writer(path.string());
    writer.add("courier-support/x", "content");
    writer.finish();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_GT(fs::file_size(path), 20u);
}

}  // namespace
}  // namespace courier
