// The lead rules and the draft template on their own: scoring, building a lead from a request, ranking, and the
// slots of a draft.
#include "local_control_server/leads.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "local_control_server/outreach.hpp"

namespace kova::local_control_server {
namespace {

// Matches a lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
// or b. The tests apply it with regex_match, so extra text around the id fails too.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// Decimal digits with no leading zero, so an empty text, "0" and a signed number all fail.
const std::regex kStamp("[1-9][0-9]*");

// Builds a lead that scores 0 by itself, since neither company nor status counts, so a row's score
// comes from its change alone. The change runs last and may overwrite any of these starting
// values.
BridgeLead lead_with(std::function<void(BridgeLead&)> change) {
  BridgeLead lead{.id = "l", .created_at = "1", .updated_at = "1", .company = "Acme", .status = "new"};
  change(lead);
  return lead;
}

// The weights the rows pin down are 25 for a keyword in role, niche or fit notes, 25 for a pain
// signal, 15 for a source, 15 for a contact route and 20 for fit notes. One text can earn twice:
// "reach by email" gives 20 as fit notes and 25 because "email" contains "ai", so 45.
TEST(ScoreLead, EachConditionCountsOnce) {
  const struct {
    const char* name;
    std::function<void(BridgeLead&)> change;
    int score;
  } cases[] = {
      {"nothing that counts", [](BridgeLead&) {}, 0},
      {"a keyword in the role", [](BridgeLead& l) { l.role_title = "Head of Sales"; }, 25},
      {"capitals", [](BridgeLead& l) { l.role_title = "SALES"; }, 25},
      {"ai inside a word", [](BridgeLead& l) { l.role_title = "Chairman"; }, 25},
      {"email in the notes holds ai", [](BridgeLead& l) { l.fit_notes = "reach by email"; }, 45},
      {"the contact route is no keyword text", [](BridgeLead& l) { l.contact_route = "email"; }, 15},
      {"a keyword in the niche", [](BridgeLead& l) { l.niche = "Data platforms"; }, 25},
      {"a dotted capital I lowers to i and a dot", [](BridgeLead& l) { l.niche = "MA\xC4\xB0L"; }, 25},
      {"keywords across fields give 25 once",
       [](BridgeLead& l) {
         // Two fields with keywords still give 25, because the keyword condition is met or not met
         // and is not summed per field.
         l.role_title = "AI engineer";
         l.niche = "marketing operations";
       },
       25},
      {"company, tools and status never count",
       [](BridgeLead& l) {
         // Keywords placed where they must not be looked for; any points here would mean the
         // search had spread to other fields.
         l.company = "AI Sales Agents";
         l.tools = {"data", "automation"};
         l.status = "marketing";
       },
       0},
      {"an empty pain signal is an entry", [](BridgeLead& l) { l.pain_signals = {""}; }, 25},
      {"blank fields count as absent",
       [](BridgeLead& l) {
         // Presence is judged after white space is disregarded, Unicode spaces included, so none
         // of the 15, 15 and 20 points is given.
         l.source_url = " \t";
         l.contact_route = "\xE3\x80\x80";  // ideographic space
         l.fit_notes = "   ";
       },
       0},
      {"a source", [](BridgeLead& l) { l.source_url = "x"; }, 15},
      {"fit notes without a keyword", [](BridgeLead& l) { l.fit_notes = "good fit"; }, 20},
      {"everything",
       [](BridgeLead& l) {
         // Every condition holds once: 25 + 25 + 15 + 15 + 20 = 100, the top of the scale without
         // any capping.
         l.role_title = "Head of Sales";
         l.pain_signals = {"hiring"};
         l.source_url = "https://example.com/jobs";
         l.contact_route = "linkedin";
         l.fit_notes = "good fit";
       },
       100},
  };
  for (const auto& c : cases) EXPECT_EQ(score_lead(lead_with(c.change)), c.score) << c.name;
}

// Leaves every field but the company at its default, so a test sees what build_lead fills in for
// absent values.
SaveLeadRequest request_for(std::string company) {
  SaveLeadRequest request;
  request.company = std::move(company);
  return request;
}

TEST(BuildLead, CompanyOnly) {
  // The null second argument means that no stored lead exists under this id. The company is the
  // one field trimmed here; the role title in TakesTheRequestAsItIs keeps its spaces.
  auto lead = build_lead(request_for("  Acme  "), nullptr);
  ASSERT_TRUE(lead.has_value()) << lead.error();
  EXPECT_EQ(lead->company, "Acme");
  EXPECT_TRUE(std::regex_match(lead->id, kUuid)) << lead->id;
  EXPECT_TRUE(std::regex_match(lead->created_at, kStamp)) << lead->created_at;
  // Both stamps must be the same text on a new lead, so they have to come from one reading of the
  // clock; two readings could differ.
  EXPECT_EQ(lead->updated_at, lead->created_at);
  EXPECT_EQ(lead->status, "new");
  EXPECT_EQ(lead->score, 0);
  EXPECT_TRUE(lead->pain_signals.empty() && lead->tools.empty());
  EXPECT_FALSE(lead->role_title || lead->source_url || lead->niche || lead->fit_notes || lead->contact_route);
  EXPECT_NE(build_lead(request_for("Acme"), nullptr)->id, lead->id) << "every new lead gets its own id";
}

// Blank is decided after trimming, so spaces, tabs, line breaks and the ideographic space are
// refused just like an empty text.
TEST(BuildLead, BlankCompanyIsRefused) {
  for (const char* company : {"", "   ", "\t\n", "\xE3\x80\x80"}) {
    auto lead = build_lead(request_for(company), nullptr);
    ASSERT_FALSE(lead.has_value()) << company;
    EXPECT_EQ(lead.error(), "Lead company is required.");
  }
}

// An optional field that is set but empty differs from one that is absent: the status "" stays "",
// while an absent status becomes "new" as in CompanyOnly.
TEST(BuildLead, TakesTheRequestAsItIs) {
  SaveLeadRequest request = request_for("Acme");
  request.id = " id ";
  request.role_title = "  Head of Ops ";
  request.niche = "";
  request.tools = {" a ", ""};
  request.status = "";
  auto lead = build_lead(request, nullptr);
  ASSERT_TRUE(lead.has_value());
  EXPECT_EQ(lead->id, " id ");
  EXPECT_EQ(lead->role_title, "  Head of Ops ");
  EXPECT_EQ(lead->niche, "");
  EXPECT_EQ(lead->tools, (std::vector<std::string>{" a ", ""}));
  EXPECT_EQ(lead->status, "");

  // An empty id also counts as given, so no UUID is generated for it.
  request.id = "";
  request.status = "won";
  EXPECT_EQ(build_lead(request, nullptr)->id, "");
  EXPECT_EQ(build_lead(request, nullptr)->status, "won");
}

// Zero and no score both fall back to score_lead, which gives 25 for the keyword in "Sales lead".
// A request of 1 stays 1 although the computed score is higher, and 101 to 255 are cut to 100.
TEST(BuildLead, ARequestedScoreIsCappedAndZeroAsksForTheComputedOne) {
  const struct {
    std::optional<std::uint8_t> requested;
    int stored;
  } cases[] = {{150, 100}, {255, 100}, {101, 100}, {100, 100}, {1, 1}, {0, 25}, {std::nullopt, 25}};
  for (const auto& c : cases) {
    SaveLeadRequest request = request_for("Acme");
    request.role_title = "Sales lead";
    request.score = c.requested;
    // The score is widened to int because a std::uint8_t would print as a character; -1 marks the
    // row with no requested score.
    EXPECT_EQ(build_lead(request, nullptr)->score, c.stored) << (c.requested ? int(*c.requested) : -1);
  }
}

// Saving over a stored lead replaces it and does not merge: tools absent from the request end up
// empty and the status returns to "new" instead of staying "contacted".
TEST(BuildLead, AStoredLeadGivesOnlyItsCreationTime) {
  const BridgeLead stored = lead_with([](BridgeLead& l) {
    l.id = "x";
    l.created_at = "100";
    l.updated_at = "100";
    l.tools = {"crm"};
    l.status = "contacted";
  });
  SaveLeadRequest request = request_for("Beta");
  request.id = "x";
  auto lead = build_lead(request, &stored);
  ASSERT_TRUE(lead.has_value());
  EXPECT_EQ(lead->created_at, "100");
  EXPECT_NE(lead->updated_at, "100");
  EXPECT_TRUE(lead->tools.empty());
  EXPECT_EQ(lead->status, "new");
  EXPECT_EQ(lead->company, "Beta");
}

// Takes id, score and update stamp for each lead, ranks them and returns the ids in their new
// order. Scores must fit in 0 to 255, as the cast would wrap a larger one.
std::vector<std::string> ranked(std::vector<std::tuple<std::string, int, std::string>> leads) {
  std::vector<BridgeLead> list;
  for (auto& [id, score, updated] : leads) {
    list.push_back(lead_with([&](BridgeLead& l) {
      l.id = id;
      l.score = static_cast<std::uint8_t>(score);
      l.updated_at = updated;
    }));
  }
  rank_leads(list);
  std::vector<std::string> ids;
  for (const auto& lead : list) ids.push_back(lead.id);
  return ids;
}

TEST(RankLeads, ScoreThenLaterUpdateThenFileOrder) {
  using Ids = std::vector<std::string>;
  // b leads with 60; c and a tie at 40, and c goes first because its stamp "105" is later than
  // "100".
  EXPECT_EQ(ranked({{"a", 40, "100"}, {"b", 60, "101"}, {"c", 40, "105"}}), (Ids{"b", "c", "a"}));
  // With score and stamp equal, the input order must survive, so the ranking has to be stable.
  EXPECT_EQ(ranked({{"a", 40, "100"}, {"b", 40, "100"}, {"c", 40, "100"}}), (Ids{"a", "b", "c"}));
  // Byte order, not numbers: a shorter text that is a prefix of another is the smaller.
  EXPECT_EQ(ranked({{"thousand", 10, "1000"}, {"nines", 10, "999"}}), (Ids{"nines", "thousand"}));
  // The greater text goes first: "1010" extends "101" and so leads, while in the pair above the
  // first byte decides, 9 against 1.
  EXPECT_EQ(ranked({{"short", 10, "101"}, {"long", 10, "1010"}}), (Ids{"long", "short"}));
  EXPECT_EQ(ranked({}), Ids{});
}

constexpr const char* kDefaults =
    "Hi your team, I noticed you are hiring around the role. The signal that stood out was turning scattered "
    "workflow data into useful action. If helpful, I can show you how Kova can map the workflow and automate the "
    "first useful step. Worth a quick look?\n\nKova";

// Each slot is resolved separately, from the request, then the lead, then the default text, so one
// draft can mix all three.
TEST(DraftOutreach, EachSlotTakesTheFirstSourceWithAValue) {
  const BridgeLead bare = lead_with([](BridgeLead& l) { l.company = "Lead Co"; });
  const BridgeLead full = lead_with([](BridgeLead& l) {
    l.company = "Lead Co";
    l.role_title = "a data engineer";
    // Only the first pain signal reaches the draft; "second" must not appear.
    l.pain_signals = {"manual reports", "second"};
  });
  const struct {
    const char* name;
    DraftOutreachRequest request;
    const BridgeLead* lead;
    std::string draft;
  } cases[] = {
      {"defaults", {}, nullptr, kDefaults},
      {"a bare lead fills the company only", {}, &bare,
       "Hi Lead Co, I noticed you are hiring around the role. The signal that stood out was turning scattered "
       "workflow data into useful action. If helpful, I can show you how Kova can map the workflow and automate the "
       "first useful step. Worth a quick look?\n\nKova"},
      {"a full lead", {}, &full,
       "Hi Lead Co, I noticed you are hiring around a data engineer. The signal that stood out was manual reports. "
       "If helpful, I can show you how Kova can map the workflow and automate the first useful step. Worth a quick "
       "look?\n\nKova"},
      {"the request before the lead, blank and empty values too",
       {.company = "", .role_title = "  ", .pain_signal = "a", .offer = "help", .sender_name = "Ana\n"}, &full,
       "Hi , I noticed you are hiring around   . The signal that stood out was a. If helpful, I can help. Worth a "
       "quick look?\n\nAna\n"},
  };
  // In the last row a request value wins merely by being set: the empty company gives "Hi ," and
  // the sender keeps its line break, although the lead has a company to offer.
  for (const auto& c : cases) EXPECT_EQ(draft_outreach(c.request, c.lead), c.draft) << c.name;
}

}  // namespace
}  // namespace kova::local_control_server
