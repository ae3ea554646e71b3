#include <hadrel_device/model_profiles.hpp>
#include <hadrel_device/profile_sync.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <hadrel_util/ids.hpp>

namespace hadrel::device {
namespace model_profiles_test {

std::filesystem::path scratch_dir() {
  const char* base = std::getenv("TOLVANE_TEST_TMP");
  auto dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().string()) /
             ("profiles-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
  std::filesystem::create_directories(dir);
  return dir;
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

CatalogueModel model(std::string id, bool reasoning = false, std::vector<std::string> modalities = {"text"}) {
  CatalogueModel m;
  m.id = std::move(id);
  m.name = m.id;
  m.reasoning = reasoning;
  m.input_modalities = std::move(modalities);
  return m;
}

TEST(ModelProfiles, BuiltInSetAndJsonForm) {
  const ModelProfiles& builtin = builtin_model_profiles();
  EXPECT_EQ(builtin.schema_version, 1u);
  EXPECT_EQ(builtin.auto_default, "");
  EXPECT_TRUE(builtin.profiles.empty());
  ModelProfiles doc;
  doc.profiles.push_back({"m", "fast", true, false, {"code"}, 3, "d"});
  EXPECT_EQ(model_profiles_to_json(doc).dump(),
            R"({"schemaVersion":1,"autoDefault":"","profiles":[{"id":"m","tier":"fast","multimodal":true,)"
            R"("reasoning":false,"strengths":["code"],"priority":3.0,"desc":"d"}]})");
  EXPECT_EQ(parse_model_profiles(model_profiles_to_json(doc).dump()).value(), doc);
  EXPECT_FALSE(parse_model_profiles("not json"));
}

TEST(ModelProfiles, OverrideWinsOverSyncedWhichWinsOverBuiltIn) {
  const auto dir = scratch_dir();
  EXPECT_EQ(load_model_profiles(dir), builtin_model_profiles());
  std::ofstream(dir / kSyncedProfilesFile) << R"({"schemaVersion":1,"autoDefault":"s","profiles":[]})";
  EXPECT_EQ(load_model_profiles(dir).auto_default, "s");
  std::ofstream(dir / kOverrideProfilesFile) << R"({"schemaVersion":1,"autoDefault":"o","profiles":[]})";
  EXPECT_EQ(load_model_profiles(dir).auto_default, "o");
  std::ofstream(dir / kOverrideProfilesFile) << "broken";
  EXPECT_EQ(load_model_profiles(dir).auto_default, "s");
  std::filesystem::remove_all(dir);
}

TEST(ModelProfiles, SwitchesAndAutoIds) {
  for (const char* on : {"1", " ON ", "true", "old", "shadow"}) EXPECT_EQ(parse_lexicon_switch(on), LexiconSwitch::on) << on;
  for (const char* off : {"0", "off", "FALSE", "new"}) EXPECT_EQ(parse_lexicon_switch(off), LexiconSwitch::off) << off;
  for (const char* other : {"", "maybe"}) EXPECT_EQ(parse_lexicon_switch(other), LexiconSwitch::not_understood);
  for (const char* id : {"", "__AUTO__", "auto", "Brantle-Auto"}) EXPECT_TRUE(is_auto_model_id(id)) << id;
  EXPECT_FALSE(is_auto_model_id("auto-x"));
}

TEST(ModelProfiles, RankingLeansOnReasoningForComplexRequests) {
  const ModelProfiles doc =
      profiles_from_catalogue({model("deep-r1", true), model("gpt-x", false, {"text", "image"}), model("gpt-mini")});
  const std::vector<std::string> all = {"deep-r1", "gpt-x", "gpt-mini"};
  const auto simple = rank_auto_models({}, doc, all);
  EXPECT_EQ(simple.primary, "gpt-x");
  EXPECT_FALSE(simple.named_secondary);
  const auto complex = rank_auto_models({.complex = true}, doc, all);
  EXPECT_EQ(complex.primary, "deep-r1");
  EXPECT_TRUE(complex.named_secondary);
  EXPECT_EQ(complex.secondary, "gpt-x");
  EXPECT_EQ(rank_auto_models({.has_image = true, .complex = true}, doc, all).primary, "gpt-x");
  EXPECT_EQ(fast_fallback_model(doc, all), "gpt-mini");
  EXPECT_EQ(preferred_auto_model(doc, all), "gpt-x");
  EXPECT_EQ(rank_auto_models({}, doc, {"unknown"}).primary, "unknown");
  EXPECT_EQ(rank_auto_models({}, doc, {}).primary, "");
}

TEST(ProfileSync, WritesOnceUntilTheCatalogueChanges) {
  const auto dir = scratch_dir() / "profiles";
  const std::vector<CatalogueModel> catalogue = {model("a"), model("b", true)};
  sync_model_profiles(dir, catalogue);
  const std::string synced = read(dir / kSyncedProfilesFile);
  const std::string fingerprint = read(dir / kCatalogFingerprintFile);
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(fingerprint, catalogue_fingerprint(catalogue));
  EXPECT_NE(synced.find("\n  \"schemaVersion\": 1"), std::string::npos) << synced;

  // Same catalogue, other order: nothing rewritten.
  EXPECT_EQ(catalogue_fingerprint({catalogue[1], catalogue[0]}), fingerprint);
  const auto earlier = std::filesystem::last_write_time(dir / kSyncedProfilesFile) - std::chrono::hours(1);
  std::filesystem::last_write_time(dir / kSyncedProfilesFile, earlier);
  sync_model_profiles(dir, {catalogue[1], catalogue[0]});
  EXPECT_EQ(std::filesystem::last_write_time(dir / kSyncedProfilesFile), earlier);

  // A missing profile file is written again; a broken one is replaced.
  std::filesystem::remove(dir / kSyncedProfilesFile);
  sync_model_profiles(dir, catalogue);
  EXPECT_EQ(read(dir / kSyncedProfilesFile), synced);
  std::ofstream(dir / kSyncedProfilesFile) << R"({"schemaVersion":7,"autoDefault":"x","profiles":[]})";
  sync_model_profiles(dir, {model("a"), model("c")});
  const auto rewritten = parse_model_profiles(read(dir / kSyncedProfilesFile)).value();
  EXPECT_EQ(rewritten.schema_version, 1u);
  EXPECT_EQ(rewritten.auto_default, "");
  EXPECT_EQ(rewritten.profiles.size(), 2u);
  std::filesystem::remove_all(dir.parent_path());
}

TEST(ProfileSync, AnEmptyCatalogueLeavesTheDirectoryAlone) {
  const auto dir = scratch_dir() / "never";
  sync_model_profiles(dir, {});
  EXPECT_FALSE(std::filesystem::exists(dir));
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace model_profiles_test
}  // namespace hadrel::device
