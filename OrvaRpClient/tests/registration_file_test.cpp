// "sip-client-registration.xml" from the provisioning file of a sample
// install.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GwSipClientRegistration.h"
#include "XmlFileHandler.h"
#include "agent_under_limits.h"
#include "sample_install.h"
#include "win32/text.h"
#include "xml_samples.h"

namespace {

std::string Golden(const std::string& name) {
  return orva_test::ReadFile(std::string(ORVA_SOURCE_DIR) + "/OrvaRpClient/tests/golden/" + name);
}

// The dt prefix is bound on the root because one case puts a dt:dt attribute on its aor. Without
// the binding that prefix would be undeclared.
std::string Pdl(const std::string& lines) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<pdl xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">"
         "<userAgents>" + lines + "</userAgents></pdl>\n";
}
std::string Line(const std::string& aor) { return "<line><aor>" + aor + "</aor></line>"; }

// A line whose element carries count attributes.
std::string LineWithAttributes(const std::string& aor, std::size_t count) {
  std::string line = "<line";
  // Each attribute gets its own name, since XML forbids the same attribute twice on one element. A
  // count of 2 gives <line a0="" a1="">, so a refusal comes from the number of attributes and not
  // from malformed markup.
  for (std::size_t i = 0; i < count; ++i) line += " a" + std::to_string(i) + "=\"\"";
  return line + "><aor>" + aor + "</aor></line>";
}

class RegistrationFileTest : public ::testing::Test {
 protected:
  std::string RegistrationPath() const { return place_.config_dir() + "/sip-client-registration.xml"; }
  // An empty pdl writes nothing and runs the step on whatever the configuration folder holds: no
  // file at all, or one the test placed there itself. The result is that of PdlFileInput.
  int Write(const std::string& pdl) {
    if (!pdl.empty()) orva_test::WriteFile(place_.config_dir() + "/orvanta-40917.pdl", pdl);
    GwSipClientRegistration registration;
    return registration.PdlFileInput("orvanta-40917", L"192.168.1.10", L"192.168.1.20");
  }
  std::size_t Entries() {
    std::string text = orva_test::ReadFile(RegistrationPath());
    std::size_t count = 0;
    // Matches the bare opening tag in the text. Resuming one character further on is enough,
    // because the tag cannot overlap itself.
    for (std::size_t at = text.find("<registration_entry>"); at != std::string::npos;
         at = text.find("<registration_entry>", at + 1)) {
      ++count;
    }
    return count;
  }
  orva_test::SampleInstall place_;
};

TEST_F(RegistrationFileTest, OneEntryPerAddressOfRecordThenTheRegistrar) {
  ASSERT_EQ(Write(Pdl(Line("101") + Line("102"))), 0) << place_.ReadLog();
  // Compares the whole text, so the order of entries and the indentation count as well as the
  // values.
  EXPECT_EQ(orva_test::ReadFile(RegistrationPath()), Golden("registration-101-102.xml"));
}

struct Case {
  const char* name;
  std::string pdl;
  int result;
  int entries;  // -1: no file written
  // Null when the case expects no particular message; the log is then not checked.
  const char* logged;
};

TEST_F(RegistrationFileTest, ProvisioningFileCases) {
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += Line(std::to_string(300 + i));
  std::vector<Case> cases = {
      {"empty aors are skipped", Pdl(Line("") + Line("101") + "<line><aor/></line>"), 0, 1, nullptr},
      {"only empty aors", Pdl(Line("")), 0, 0, nullptr},
      {"no aor at all", Pdl("<line><name>x</name></line>"), 1, -1, "Search returned no hits!"},
      {"an aor of another type", Pdl("<line><aor dt:dt=\"int\">101</aor></line>"), 4, -1,
       "get_nodeTypedValue() returned invalid data type!"},
      {"40 aors", Pdl(forty), 0, 40, "Invalid number of AORs (Address of Record) in 'pdl' file! (ListLength: 40)"},
      {"not XML", "this is no xml", 1, -1, "Unable to load XML document into the parser"},
      {"a document type declaration", "<!DOCTYPE pdl><pdl><userAgents>" + Line("101") + "</userAgents></pdl>", 1, -1,
       "Unable to load XML document into the parser"},
      {"attributes at the bound", Pdl(LineWithAttributes("101", kMostAttributesPerElement)), 0, 1, nullptr},
      {"one attribute past the bound", Pdl(LineWithAttributes("101", kMostAttributesPerElement + 1)), 1, -1,
       "Unable to load XML document into the parser"},
      {"a gzip file", orva_test::Gzipped(Pdl(Line("101"))), 1, -1, "Unable to load XML document into the parser"},
      {"an xz file", orva_test::XzCompressed(Pdl(Line("101"))), 1, -1, "Unable to load XML document into the parser"},
  };
  for (const orva_test::NamedXml& sample : orva_test::PdlsWithEqualSignsOutsideAttributes())
    cases.push_back({sample.name, sample.text, 0, 1, nullptr});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t mark = place_.ReadLog().size();
    std::filesystem::remove(RegistrationPath());
    EXPECT_EQ(Write(c.pdl), c.result);
    if (c.entries < 0) {
      EXPECT_FALSE(std::filesystem::exists(RegistrationPath()));
    } else {
      EXPECT_EQ(Entries(), static_cast<std::size_t>(c.entries));
      std::string text = orva_test::ReadFile(RegistrationPath());
      EXPECT_NE(text.find("<uri>sip:192.168.1.10</uri>"), std::string::npos);
      EXPECT_NE(text.find("<expiration_sec>3600</expiration_sec>"), std::string::npos);
    }
    if (c.logged) {
      EXPECT_NE(place_.ReadLog().substr(mark).find(c.logged), std::string::npos);
    }
  }
}

// A registration file whose save is cut off (a full disk, a file-size
// limit) leaves the file before it whole, for the gateway's next start.
TEST_F(RegistrationFileTest, RegistrationThatCannotBeWrittenWholeKeepsTheOneBefore) {
  ASSERT_EQ(Write(Pdl(Line("101") + Line("102"))), 0);
  const std::string before = orva_test::ReadFile(RegistrationPath());
  std::string many;
  // Enough entries to pass the limit: the opening and closing registration_entry tags alone take
  // 41 bytes, and 2000 times 41 is 82,000, more than the 65,536 allowed.
  for (int i = 0; i < 2000; ++i) many += Line(std::to_string(1000 + i));
  // Placed before the limit applies, so that the limited run only has to read it.
  orva_test::WriteFile(place_.config_dir() + "/orvanta-40917.pdl", Pdl(many));
  // EXPECT_EXIT runs its statement in a child process, so the limit ends with that child and the
  // last Write below is free of it.
  EXPECT_EXIT(orva_test::RunWithFileSizeLimit(64 * 1024, [&] { return Write(""); }), ::testing::ExitedWithCode(4), "");
  EXPECT_EQ(orva_test::ReadFile(RegistrationPath()), before);
  // A name matches only when ".new-" stands at its very start. The failed save must leave no such
  // partial file behind.
  for (const auto& entry : std::filesystem::directory_iterator(place_.config_dir()))
    EXPECT_EQ(entry.path().filename().string().rfind(".new-", 0), std::string::npos) << entry.path();
  EXPECT_EQ(Write(""), 0);  // without the limit
  EXPECT_EQ(Entries(), 2000u);
}

// A small file whose one entity would expand it a few thousand times is
// refused as it stands, by the re-indentation that raises the flag and by
// the registration step.
TEST_F(RegistrationFileTest, EntityExpansionIsRefusedWithoutExpanding) {
  const std::string pdl = orva_test::EntityExpansionPdl();
  ASSERT_GT(pdl.size(), 70u * 1000);
  const std::string path = place_.config_dir() + "/orvanta-40917.pdl";
  ASSERT_TRUE(orva_test::WriteFile(path, pdl));
  EXPECT_EQ(XmlFileFormatter().FormatFile(win32::Widen(path).c_str()), 1);
  // The refused file must stay byte for byte as it was, because the registration step below reads
  // the same file.
  EXPECT_EQ(orva_test::ReadFile(path), pdl);
  EXPECT_EQ(Write(""), 1);
  EXPECT_NE(place_.ReadLog().find("Unable to load XML document into the parser"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(RegistrationPath()));
}

// What stands at the registration path before a rewrite is kept: a file's
// mode, owner and group (the owner where this process may give it, as root
// does), and a symbolic link, absolute, relative, chained or leading to no
// file yet: the link stays and the file it leads to gets the new content,
// written beside that file. No temporary is left in either folder.
TEST_F(RegistrationFileTest, RewriteKeepsModeOwnerAndSymbolicLinks) {
  namespace fs = std::filesystem;
  const std::string pdl = Pdl(Line("101") + Line("102"));
  const std::string elsewhere = place_.root() + "/elsewhere";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  const bool may_give_away = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // (link, what it holds), the first at the path
    std::string file;  // the file written, with "old" in it unless "" below
    mode_t mode;
    bool file_exists;
  } cases[] = {
      {"a private file", {}, RegistrationPath(), 0600, true},
      {"an absolute link", {{RegistrationPath(), elsewhere + "/a.xml"}}, elsewhere + "/a.xml", 0640, true},
      {"a relative link", {{RegistrationPath(), "../../elsewhere/r.xml"}}, elsewhere + "/r.xml", 0644, true},
      {"a chain of links",
       {{RegistrationPath(), elsewhere + "/hop"}, {elsewhere + "/hop", "c.xml"}},
       elsewhere + "/c.xml",
       0604,
       true},
      {"a link to no file yet", {{RegistrationPath(), elsewhere + "/new.xml"}}, elsewhere + "/new.xml", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(RegistrationPath());
    for (const auto& [link, held] : c.links) ASSERT_EQ(::symlink(held.c_str(), link.c_str()), 0) << link;
    if (c.file_exists) {
      ASSERT_TRUE(orva_test::WriteFile(c.file, "old"));
      ASSERT_EQ(::chmod(c.file.c_str(), c.mode), 0);
      if (may_give_away) {
        ASSERT_EQ(::chown(c.file.c_str(), 65534, 65534), 0);
      }
    }
    ASSERT_EQ(Write(pdl), 0) << place_.ReadLog();
    for (const auto& [link, held] : c.links) {
      EXPECT_TRUE(fs::is_symlink(link)) << link << " replaced";
      EXPECT_EQ(fs::read_symlink(link).string(), held);
    }
    EXPECT_EQ(orva_test::ReadFile(c.file), Golden("registration-101-102.xml"));
    struct stat written;
    ASSERT_EQ(::lstat(c.file.c_str(), &written), 0);
    EXPECT_TRUE(S_ISREG(written.st_mode));
    if (c.file_exists) {
      EXPECT_EQ(written.st_mode & 07777, c.mode);
      if (may_give_away) {
        EXPECT_EQ(written.st_uid, 65534u);
        EXPECT_EQ(written.st_gid, 65534u);
      }
    }
    for (const std::string& folder : {place_.config_dir(), elsewhere})
      for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().rfind(".new-", 0), std::string::npos) << entry.path();
    for (const auto& [link, held] : c.links) fs::remove(link);
    fs::remove(c.file);
  }
}

// A chain of links that never ends is not written through, nor replaced.
TEST_F(RegistrationFileTest, EndlessChainOfLinksIsNotWritten) {
  const std::string other = place_.config_dir() + "/loop";
  ASSERT_EQ(::symlink(other.c_str(), RegistrationPath().c_str()), 0);
  ASSERT_EQ(::symlink(RegistrationPath().c_str(), other.c_str()), 0);
  EXPECT_NE(Write(Pdl(Line("101"))), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(RegistrationPath()));
  EXPECT_TRUE(std::filesystem::is_symlink(other));
}

// A link that leads to something other than a regular file (a FIFO, a
// folder, a device such as /dev/null) is not written through: the write
// fails, the link stays and what it leads to is neither replaced nor given
// a temporary beside it.
TEST_F(RegistrationFileTest, LinkToWhatIsNoRegularFileIsNotWrittenThrough) {
  namespace fs = std::filesystem;
  const std::string elsewhere = place_.root() + "/elsewhere";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  struct Case {
    const char* name;
    std::function<int(const std::string&)> make;
    fs::file_type type;
  } cases[] = {
      {"a FIFO", [](const std::string& at) { return ::mkfifo(at.c_str(), 0600); }, fs::file_type::fifo},
      {"a folder", [](const std::string& at) { return ::mkdir(at.c_str(), 0700); }, fs::file_type::directory},
      // A node of its own, never the system's /dev/null; only root may make one.
      {"a device", [](const std::string& at) { return ::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)); },
       fs::file_type::character},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = elsewhere + "/target";
    if (c.make(target) != 0) {
      ASSERT_EQ(errno, EPERM) << "cannot make " << c.name;
      continue;
    }
    ASSERT_EQ(::symlink(target.c_str(), RegistrationPath().c_str()), 0);
    EXPECT_NE(Write(Pdl(Line("101"))), 0);
    EXPECT_TRUE(fs::is_symlink(RegistrationPath()));
    EXPECT_EQ(fs::symlink_status(target).type(), c.type);
    for (const std::string& folder : {place_.config_dir(), elsewhere})
      for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().rfind(".new-", 0), std::string::npos) << entry.path();
    fs::remove(RegistrationPath());
    fs::remove(target);
  }
}

TEST_F(RegistrationFileTest, MissingProvisioningFileOrConfigurationFolder) {
  EXPECT_EQ(Write(""), 1);
  EXPECT_NE(place_.ReadLog().find("Unable to load XML document into the parser"), std::string::npos);
  // Takes away the registry, from which the configuration folder is found. The log was checked
  // before this, so the parser message belongs to the first call.
  std::filesystem::remove_all(place_.registry_dir());
  EXPECT_EQ(Write(""), 1);
  EXPECT_FALSE(std::filesystem::exists(RegistrationPath()));
}

}  // namespace
