// A deck's pictures found as the site finds them (beside the note, then by name in the vault) and
// put in as data: addresses, with the size cap above which a picture is linked where it is.
#include "kit/publish/deck_pictures.hpp"

#include "kit/support/base64.hpp"
#include "kit/support/error.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace welmora::SlideDeck {
namespace {

std::string dataAddress(std::string_view type, std::string_view bytes) {
    return "data:" + std::string(type) + ";base64," + base64Encode(bytes);
}

TEST(DeckPictures, FoundBesideTheNoteThenByNameInTheVault) {
    TempDir dir;
    dir.write("vault/talks/talk.md", "# Talk");
    dir.write("vault/talks/beside.png", "beside");
    dir.write("vault/attachments/shared.JPG", "shared");
    dir.write("vault/attachments/John's photo.png", "john");
    dir.write("vault/attachments/R&D.svg", "<svg/>");
    dir.write("vault/other/beside.png", "elsewhere");
    dir.write("outside.png", "outside");
    fs::create_symlink(dir / "outside.png", dir / "vault/talks/link.png");
    const fs::path vault = fs::canonical(dir / "vault");
    DeckPictures pictures(vault, vault / "talks/talk.md", 1024);
    struct Row {
        std::string src;  // as the HTML writes it
        std::optional<std::string> address;
    };
    const std::vector<Row> rows = {
        {"beside.png", dataAddress("image/png", "beside")},
        {"shared.jpg", dataAddress("image/jpeg", "shared")},
        {"../attachments/shared.JPG", dataAddress("image/jpeg", "shared")},
        {"John&#39;s photo.png", dataAddress("image/png", "john")},
        {"John's%20photo.png", dataAddress("image/png", "john")},
        {"R&amp;D.svg", dataAddress("image/svg+xml", "<svg/>")},
        {"missing.png", std::nullopt},
        {"../../outside.png", std::nullopt},
        {"link.png", std::nullopt},
        {(dir / "outside.png").string(), std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(pictures.address(row.src), row.address) << row.src;
    EXPECT_TRUE(pictures.linked().empty());
}

// A deck carries only pictures and media of its vault: a hidden file, anything in a hidden
// folder, a key without an extension or a file of another kind stays as written (no data:
// address with its bytes) and is reported, once, with why; pictures and media go in with their
// own types.
TEST(DeckPictures, OnlyPicturesAndMediaOfTheVaultGoIn) {
    TempDir dir;
    dir.write("vault/notes/deck.md", "# Deck");
    dir.write("vault/.ssh/id_rsa", "PRIVATE KEY");
    dir.write("vault/.git/config", "[remote] token");
    dir.write("vault/.pictures/p.png", "hidden picture");
    dir.write("vault/notes/.x.png", "hidden file");
    dir.write("vault/keys/id_ed25519", "ANOTHER KEY");
    dir.write("vault/notes/data.bin", "bytes");
    dir.write("vault/notes/pic.png", "pic");
    dir.write("vault/notes/clip.mp4", "clip");
    dir.write("vault/notes/song.ogg", "song");
    const fs::path vault = fs::canonical(dir / "vault");
    DeckPictures pictures(vault, vault / "notes/deck.md", 1024);
    struct Row {
        std::string src;
        std::optional<std::string> address;
        std::optional<SiteBuilder::Refusal> refused;
    };
    using SiteBuilder::Refusal;
    const std::vector<Row> rows = {
        {"../.ssh/id_rsa", std::nullopt, Refusal::hidden},
        {"../.git/config", std::nullopt, Refusal::hidden},
        {"../.pictures/p.png", std::nullopt, Refusal::hidden},
        {".x.png", std::nullopt, Refusal::hidden},
        {"../keys/id_ed25519", std::nullopt, Refusal::notMedia},
        {"id_ed25519", std::nullopt, Refusal::notMedia},
        {"data.bin", std::nullopt, Refusal::notMedia},
        {"deck.md", std::nullopt, Refusal::notMedia},
        {"../../outside.png", std::nullopt, Refusal::outside},
        {"p.png", std::nullopt, std::nullopt},  // only in a hidden folder: not there as far as the vault goes
        {"pic.png", dataAddress("image/png", "pic"), std::nullopt},
        {"clip.mp4", dataAddress("video/mp4", "clip"), std::nullopt},
        {"song.ogg", dataAddress("audio/ogg", "song"), std::nullopt},
    };
    std::vector<SiteBuilder::RefusedSource> expected;
    for (const Row& row : rows) {
        EXPECT_EQ(pictures.address(row.src), row.address) << row.src;
        EXPECT_EQ(pictures.address(row.src), row.address) << row.src;  // asked again: reported once
        if (row.refused) expected.push_back({row.src, *row.refused});
    }
    ASSERT_EQ(pictures.refused().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(pictures.refused()[i].value, expected[i].value);
        EXPECT_EQ(pictures.refused()[i].reason, expected[i].reason) << expected[i].value;
    }
}

TEST(DeckPictures, APictureOverTheCapIsLinkedWhereItIs) {
    TempDir dir;
    dir.write("vault/talk.md", "# Talk");
    dir.write("vault/big pic.png", std::string(2000, 'x'));
    dir.write("vault/small.png", std::string(1000, 'y'));
    const fs::path vault = fs::canonical(dir / "vault");
    DeckPictures pictures(vault, vault / "talk.md", 1024);
    EXPECT_EQ(pictures.address("small.png"), dataAddress("image/png", std::string(1000, 'y')));
    EXPECT_EQ(pictures.address("big pic.png"), fileAddress(vault / "big pic.png"));
    EXPECT_EQ(pictures.address("big%20pic.png"), fileAddress(vault / "big pic.png"));
    ASSERT_EQ(pictures.linked().size(), 1u);
    EXPECT_EQ(pictures.linked()[0].file, vault / "big pic.png");
    EXPECT_EQ(pictures.linked()[0].size, 2000u);
    EXPECT_EQ(fileAddress("/a b/c#d?.png"), "file:///a%20b/c%23d%3F.png");
}

TEST(DeckPictures, APictureThatCannotBeLookedUpForNowIsNoMissingOne) {
    // With one descriptor to spare, the vault's folder is opened but not the folder below it
    // that holds the picture: the lookup by name fails with an error that says so, where the deck
    // kept the value as written (a broken picture) and remembered that answer. With descriptors
    // back the picture is found.
    TempDir dir;
    dir.write("vault/talk.md", "# Talk");
    dir.write("vault/media/far.png", "far");
    const fs::path vault = fs::canonical(dir / "vault");
    DeckPictures pictures(vault, vault / "talk.md", 1024);
    std::optional<std::string> found = "unset";
    bool temporary = false;
    {
        welmora::testing::DescriptorsLeft shortage(1);
        try {
            found = pictures.address("far.png");
        } catch (const IOError& error) {
            temporary = error.isTemporary();
        }
    }
    EXPECT_TRUE(temporary) << found.value_or("(nothing)");
    EXPECT_EQ(pictures.address("far.png"), dataAddress("image/png", "far"));
}

TEST(DeckPictures, ANoteOutsideTheVaultFindsNothing) {
    TempDir dir;
    dir.write("vault/x.png", "x");
    dir.write("elsewhere/talk.md", "# Talk");
    DeckPictures pictures(fs::canonical(dir / "vault"), fs::canonical(dir / "elsewhere") / "talk.md");
    EXPECT_EQ(pictures.address("x.png"), std::nullopt);
}

}  // namespace
}  // namespace welmora::SlideDeck
