/*
 * Keeps conversations as one index of envelopes plus a file per conversation that holds its
 * envelope and payload. Saving and deleting rewrite the index in a single pass and then touch the
 * conversation's file, all under the lock of the index path. Listing reads the index alone and
 * getting reads the conversation's file alone, both without that lock. A missing index counts as
 * empty, while one that cannot be read or parsed is an error that stops a save or delete before it
 * writes.
 */
#include "local_store/conversations.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "local_store/pretty.hpp"
#include "local_store/store.hpp"
#include "support/fs.hpp"
#include "support/record.hpp"

namespace kova::local_store {

namespace fs = std::filesystem;
using support::FieldKind;
using support::Presence;

namespace {

const support::RecordSpec kEnvelope{.name = "ConversationEnvelope",
                                    .fields = {{"chat_session_id", FieldKind::Text},
                                               {"title", FieldKind::Text},
                                               {"time_created", FieldKind::Text},
                                               {"time_updated", FieldKind::Text}}};
const support::RecordSpec kStoredConversation{
    .name = "StoredConversation",
    .fields = {{"envelope", FieldKind::Record, Presence::Required, &kEnvelope}, {"payload", FieldKind::Json}}};

fs::path index_path(const fs::path& root) { return root / "conversations" / "index.json"; }
// The id becomes a file name as it stands, so the callers here run validate_session_id on it
// first.
fs::path session_path(const fs::path& root, std::string_view id) {
  return root / "conversations" / "sessions" / (std::string(id) + ".json");
}

ConversationEnvelope envelope_of(support::Record& record) {
  return {record.take_text("chat_session_id"), record.take_text("title"), record.take_text("time_created"),
          record.take_text("time_updated")};
}

// `depth` is the nesting level of the object: 1 both for an entry of the index and for the
// envelope inside a conversation file.
void write_envelope(std::string& out, int depth, std::string_view id, std::string_view title,
                    std::string_view created, std::string_view updated) {
  ObjectWriter object(out, depth);
  object.text("chat_session_id", id);
  object.text("title", title);
  object.text("time_created", created);
  object.text("time_updated", updated);
  object.close();
}

std::string index_refused(std::string_view text, const support::RecordError& error) {
  return refused_file_text(text, "Failed to read conversations index: ", "Failed to parse conversations index: ",
                           error.describe());
}

// About the bytes of one envelope in the index besides its four texts: indentation, keys, quotes and separators.
constexpr std::size_t kEnvelopeFrame = 100;

// The index's text, written one envelope at a time.
class IndexWriter {
 public:
  explicit IndexWriter(std::size_t expected_size) {
    // Growing a large text copies it, and fresh pages are not free.
    out_.reserve(expected_size);
    out_ += '[';
  }

  void add(std::string_view id, std::string_view title, std::string_view created, std::string_view updated) {
    out_ += empty_ ? "\n  " : ",\n  ";
    empty_ = false;
    write_envelope(out_, 1, id, title, created, updated);
  }
  void add(const ConversationEnvelope& e) { add(e.chat_session_id, e.title, e.time_created, e.time_updated); }
  void add(const support::Record& r) {
    add(r.text("chat_session_id"), r.text("title"), r.text("time_created"), r.text("time_updated"));
  }

  // Callable only on an rvalue, since it moves the text out and leaves the writer spent. No
  // envelopes give "[]"; otherwise the closing bracket stands on a line of its own.
  std::string finish() && {
    out_ += empty_ ? "]" : "\n]";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool empty_ = true;
};

// An estimate for reserving, not a bound: characters that need escaping take more room, and the
// string then simply grows.
std::size_t text_size(const ConversationEnvelope& e) {
  return kEnvelopeFrame + e.chat_session_id.size() + e.title.size() + e.time_created.size() + e.time_updated.size();
}

// Reads the stored index and writes the next one in the same pass, without holding the stored envelopes: `each`
// sees every stored envelope in file order and adds to the writer what the next index keeps.
template <typename Each>
std::expected<IndexWriter, std::string> rewrite_index(const fs::path& root, std::size_t extra, Each each) {
  const fs::path file = index_path(root);
  // With no index yet `each` is never called: a save then appends its envelope to an empty list,
  // and a delete produces "[]".
  if (!has_metadata(file)) return IndexWriter(extra);
  auto text = support::read_file(file);
  if (!text) return std::unexpected("Failed to read conversations index: " + text.error());
  IndexWriter writer(text->size() + extra);
  auto read = support::parse_record_list_each(*text, kEnvelope, support::RepeatedKeys::AllRefused,
                                              [&](support::Record& record) { each(record, writer); });
  // `each` may already have added envelopes by now; returning the error drops that partial text,
  // so the stored index stays as it was.
  if (!read) return std::unexpected(index_refused(*text, read.error()));
  return writer;
}

// The writers fail only when memory runs out; the texts still say which file could not be made.
template <typename Make>
auto serialize(std::string_view failure, Make make) -> decltype(make()) {
  try {
    // An error that `make` returns passes through with its own wording; only a thrown exception
    // gets the `failure` prefix.
    return make();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(failure) + e.what());
  }
}

}  // namespace

nlohmann::ordered_json to_json(const ConversationEnvelope& envelope) {
  // ordered_json keeps this order, the same as in the files; plain json would sort the keys and
  // put "title" last.
  return {{"chat_session_id", envelope.chat_session_id},
          {"title", envelope.title},
          {"time_created", envelope.time_created},
          {"time_updated", envelope.time_updated}};
}

std::string index_text(const std::vector<ConversationEnvelope>& envelopes) {
  // Room for the brackets around the list: "[" in front and a line break with "]" behind take
  // three characters.
  std::size_t size = 4;
  for (const auto& e : envelopes) size += text_size(e);
  IndexWriter writer(size);
  for (const auto& e : envelopes) writer.add(e);
  return std::move(writer).finish();
}

std::string conversation_text(const ConversationEnvelope& envelope, const nlohmann::json& payload) {
  std::string out;
  ObjectWriter object(out, 0);
  // The envelope goes straight into the same text behind this key, so nothing may be written
  // between the two calls.
  object.key("envelope");
  write_envelope(out, 1, envelope.chat_session_id, envelope.title, envelope.time_created, envelope.time_updated);
  object.json("payload", payload);
  object.close();
  return out;
}

std::expected<std::vector<ConversationEnvelope>, std::string> list_conversations_in(const fs::path& root) {
  const fs::path file = index_path(root);
  if (!has_metadata(file)) return {};
  auto text = support::read_file(file);
  if (!text) return std::unexpected("Failed to read conversations index: " + text.error());
  std::vector<ConversationEnvelope> list;
  // The list keeps file order, which is not sorted by time: a new conversation stands at the end,
  // and one saved again keeps its place. One malformed entry fails the whole listing instead of
  // being skipped.
  auto read = support::parse_record_list_each(*text, kEnvelope, support::RepeatedKeys::AllRefused,
                                              [&](support::Record& record) { list.push_back(envelope_of(record)); });
  if (!read) return std::unexpected(index_refused(*text, read.error()));
  return list;
}

std::expected<void, std::string> save_conversation_in(const fs::path& root, const ConversationEnvelope& envelope,
                                                      const nlohmann::json& payload) {
  if (auto valid = validate_session_id(envelope.chat_session_id); !valid) return valid;
  // Held from reading the index to the last write. Without it, two saves at once could start from
  // the same index, and the later write would lose the other's entry.
  std::lock_guard lock(support::path_lock(index_path(root)));
  auto index = serialize("Failed to serialize index: ", [&]() -> std::expected<std::string, std::string> {
    bool replaced = false;
    auto writer = rewrite_index(root, text_size(envelope) + 4, [&](const support::Record& stored, IndexWriter& next) {
      // Only the first entry with this id is replaced, in place; the others are copied. With a, b,
      // c stored, saving b gives a, new b, c, while saving d matches nothing and is appended after
      // the loop.
      if (!replaced && stored.text("chat_session_id") == envelope.chat_session_id) {
        next.add(envelope);
        replaced = true;
      } else {
        next.add(stored);
      }
    });
    if (!writer) return std::unexpected(writer.error());
    if (!replaced) writer->add(envelope);
    return std::move(*writer).finish();
  });
  if (!index) return std::unexpected(index.error());
  // The index is written first, so an error from a later step is returned with the index already
  // updated and the conversation's file not yet replaced.
  if (auto written = write_store_file(index_path(root), *index); !written) return written;

  auto text = serialize("Failed to serialize conversation: ",
                        [&]() -> std::expected<std::string, std::string> { return conversation_text(envelope, payload); });
  if (!text) return std::unexpected(text.error());
  return write_store_file(session_path(root, envelope.chat_session_id), *text);
}

std::expected<nlohmann::json, std::string> get_conversation_in(const fs::path& root, std::string_view id) {
  if (auto valid = validate_session_id(id); !valid) return std::unexpected(valid.error());
  const fs::path file = session_path(root, id);
  // An unknown id is a success holding JSON null, not an error; a stored payload that is itself
  // null looks the same to the caller.
  if (!has_metadata(file)) return nullptr;
  auto text = support::read_file(file);
  if (!text) return std::unexpected("Failed to read conversation: " + text.error());
  auto record = support::parse_record(*text, kStoredConversation, support::RepeatedKeys::AllRefused);
  if (!record) {
    return std::unexpected(refused_file_text(*text, "Failed to read conversation: ", "Failed to parse conversation: ",
                                             record.error().describe()));
  }
  // Only the payload is returned, but the file was parsed against the full record, so a broken
  // envelope fails the call too.
  return record->json("payload");
}

std::expected<void, std::string> delete_conversation_in(const fs::path& root, std::string_view id) {
  if (auto valid = validate_session_id(id); !valid) return valid;
  std::lock_guard lock(support::path_lock(index_path(root)));
  auto index = serialize("Failed to serialize index: ", [&]() -> std::expected<std::string, std::string> {
    auto writer = rewrite_index(root, 4, [&](const support::Record& stored, IndexWriter& next) {
      // Drops every entry with this id, whereas a save replaces only the first. An unknown id is
      // no error: the same entries are written back.
      if (stored.text("chat_session_id") != id) next.add(stored);
    });
    if (!writer) return std::unexpected(writer.error());
    return std::move(*writer).finish();
  });
  if (!index) return std::unexpected(index.error());
  // The entry leaves the index before the file goes. If the unlink then fails, the conversation is
  // no longer listed, but its file remains and a repeated delete tries to remove it again.
  if (auto written = write_store_file(index_path(root), *index); !written) return written;

  const fs::path file = session_path(root, id);
  // A file that is already absent counts as deleted, so unlink is called only when there is
  // something to remove.
  if (has_metadata(file) && ::unlink(file.c_str()) != 0) {
    return std::unexpected(std::string("Failed to delete conversation file: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace kova::local_store
