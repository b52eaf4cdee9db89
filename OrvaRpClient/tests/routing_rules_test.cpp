// "routing-rules.xml" as written into a sample install's configuration folder.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GwRoutingRules.h"
#include "sample_install.h"

namespace {

std::string Golden(const std::string& name) {
  return orva_test::ReadFile(std::string(ORVA_SOURCE_DIR) + "/OrvaRpClient/tests/golden/" + name);
}

// The root's children as "rule" or "comment:<length>", and the out legs'
// children per rule as "param" or "comment".
struct Shape {
  std::vector<std::string> root;
  std::vector<std::vector<std::string>> out_legs;
};

// A file that cannot be parsed gives an empty Shape, so the comparison in the test fails instead
// of a null document being followed. Whitespace between elements arrives as text nodes, which the
// type checks pass over.
Shape ShapeOf(const std::string& path) {
  Shape shape;
  xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
  if (!doc) return shape;
  for (xmlNodePtr node = xmlDocGetRootElement(doc)->children; node; node = node->next) {
    if (node->type == XML_COMMENT_NODE) {
      // libxml2 hands back an allocated copy, which the caller must release with xmlFree once its
      // length is taken.
      xmlChar* text = xmlNodeGetContent(node);
      // Counts characters, not bytes, so a multi-byte UTF-8 character in a comment counts once.
      shape.root.push_back("comment:" + std::to_string(xmlUTF8Strlen(text)));
      xmlFree(text);
    } else if (node->type == XML_ELEMENT_NODE) {
      // Copied into a std::string, because the name belongs to the document and is gone after
      // xmlFreeDoc.
      shape.root.push_back(reinterpret_cast<const char*>(node->name));
      for (xmlNodePtr child = node->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || xmlStrcmp(child->name, BAD_CAST "out_leg") != 0) continue;
        xmlChar* name = xmlGetProp(child, BAD_CAST "name");
        EXPECT_NE(name, nullptr) << "out_leg without a name attribute";
        xmlFree(name);
        // One list is added for each out_leg, not for each rule: a rule with two of them would add
        // two lists, and one with none would add nothing.
        std::vector<std::string> kids;
        for (xmlNodePtr leg = child->children; leg; leg = leg->next) {
          if (leg->type == XML_COMMENT_NODE) kids.push_back("comment");
          if (leg->type == XML_ELEMENT_NODE) kids.push_back(reinterpret_cast<const char*>(leg->name));
        }
        shape.out_legs.push_back(kids);
      }
    }
  }
  xmlFreeDoc(doc);
  return shape;
}

class RoutingRulesTest : public ::testing::Test {
 protected:
  std::string RulesPath() const { return place_.config_dir() + "/routing-rules.xml"; }
  int Create(const wchar_t* address) {
    GwRoutingRules rules;
    return rules.CreateRoutingRules(address);
  }
  orva_test::SampleInstall place_;
};

TEST_F(RoutingRulesTest, WritesTheThreeRulesAimedAtTheBaseUnit) {
  ASSERT_EQ(Create(L"192.168.1.10"), 0) << place_.ReadLog();
  std::string written = orva_test::ReadFile(RulesPath());
  EXPECT_EQ(written, Golden("routing-rules-192.168.1.10.xml"));
  EXPECT_NE(written.find("<param name=\"sip.out.requestUri\" expr=\"sip:0@192.168.1.10:5060\"/>"), std::string::npos);
  // Unescaped, the file must hold (?U)(.*)(?:;|\?|$) with a single backslash before the question
  // mark.
  EXPECT_NE(written.find("expr=\"(?U)(.*)(?:;|\\?|$)\""), std::string::npos) << "the referTo backslash";

  Shape shape = ShapeOf(RulesPath());
  // The numbers are comment lengths, so rewording a comment in the written file breaks this check
  // as well as the golden one.
  EXPECT_EQ(shape.root, (std::vector<std::string>{"comment:270", "comment:110", "rule", "comment:110", "rule",
                                                  "comment:110", "comment:232", "rule"}));
  EXPECT_EQ(shape.out_legs, (std::vector<std::vector<std::string>>{{"comment", "param", "param", "param", "param"},
                                                                   {"param", "param", "param"},
                                                                   {"param", "comment", "param"}}));
}

TEST_F(RoutingRulesTest, OnlyTheFirstRequestUriDependsOnTheAddress) {
  ASSERT_EQ(Create(L"192.168.1.10"), 0);
  std::string first = orva_test::ReadFile(RulesPath());
  // Writes to the same path again; the equality below also shows that the second call replaces the
  // first file and adds nothing to it.
  ASSERT_EQ(Create(L"10.0.0.200"), 0);
  std::string second = orva_test::ReadFile(RulesPath());
  std::size_t at = first.find("192.168.1.10");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(first.replace(at, 12, "10.0.0.200"), second);
}

TEST_F(RoutingRulesTest, NoConfigurationFolderWritesNothing) {
  // The configuration folder comes from the install folder in the registry.
  std::filesystem::remove_all(place_.registry_dir());
  EXPECT_EQ(Create(L"192.168.1.10"), 1);
  EXPECT_FALSE(std::filesystem::exists(RulesPath()));
}

}  // namespace
