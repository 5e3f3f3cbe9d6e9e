// tmpl internals: the parse tree, the parser and the executor.
//
// A Tree is immutable once parsed and may be executed from many threads at
// once. Nodes keep byte offsets into the parsed text; line and column are
// computed from the text only when an error is reported.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "tmpl/tmpl.h"

namespace tmpl::detail {

enum class NodeType {
  Text,
  Action,
  If,
  With,
  Range,
  Template,
  Break,
  Continue,
  List,
  Pipe,
  Command,
  Field,
  Variable,
  Chain,
  Identifier,
  Dot,
  Nil,
  Literal,
};

struct Node {
  Node(NodeType t, size_t p) : type(t), pos(p), end(p) {}
  virtual ~Node() = default;
  NodeType type;
  size_t pos;  // byte offset of the node's first token in the parsed text
  size_t end;  // byte offset after its last token
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  explicit ListNode(size_t p) : Node(NodeType::List, p) {}
  std::vector<NodePtr> nodes;
};

struct TextNode : Node {
  TextNode(size_t p, std::string_view t) : Node(NodeType::Text, p), text(t) {}
  std::string text;
};

// ".A.B": ident {"A", "B"}.
// Where the first names of a field chain were found in their objects the
// last time, by any execution: a guess that a lookup checks first (data of
// one shape keeps its keys in one order), so that it rarely has to search.
// Executions on other threads may overwrite it; a wrong guess only costs
// the search.
struct KeyHints {
  static constexpr size_t kNames = 4;
  mutable std::atomic<uint32_t> at[kNames] = {};
};

struct FieldNode : Node {
  explicit FieldNode(size_t p) : Node(NodeType::Field, p) {}
  std::vector<std::string> ident;
  KeyHints hints;
};

// "$x.A": ident {"$x", "A"}; the hints are those of ident[1...].
struct VariableNode : Node {
  explicit VariableNode(size_t p) : Node(NodeType::Variable, p) {}
  std::vector<std::string> ident;
  KeyHints hints;
};

// "(pipeline).A.B".
struct ChainNode : Node {
  explicit ChainNode(size_t p) : Node(NodeType::Chain, p) {}
  NodePtr node;
  std::vector<std::string> field;
  KeyHints hints;
};

// A function name. builtin is the index of the built-in function of that
// name, or -1.
struct IdentifierNode : Node {
  IdentifierNode(size_t p, std::string_view name, int b)
      : Node(NodeType::Identifier, p), ident(name), builtin(b) {}
  std::string ident;
  int builtin;
};

// A bool, number or string constant.
struct LiteralNode : Node {
  LiteralNode(size_t p, Value v) : Node(NodeType::Literal, p), value(std::move(v)) {}
  Value value;
};

struct CommandNode : Node {
  explicit CommandNode(size_t p) : Node(NodeType::Command, p) {}
  std::vector<NodePtr> args;
};

struct PipeNode : Node {
  explicit PipeNode(size_t p) : Node(NodeType::Pipe, p) {}
  bool isAssign = false;
  std::vector<std::string> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode : Node {
  ActionNode(size_t p, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::Action, p), pipe(std::move(pp)) {}
  std::unique_ptr<PipeNode> pipe;
};

// if, with and range.
struct BranchNode : Node {
  BranchNode(NodeType t, size_t p) : Node(t, p) {}
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> elseList;
};

struct TemplateNode : Node {
  TemplateNode(size_t p, std::string n) : Node(NodeType::Template, p), name(std::move(n)) {}
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
};

struct Tree {
  std::string name;
  // The name of the template whose text this tree came from; errors name it.
  std::string parseName;
  std::shared_ptr<const std::string> text;
  std::unique_ptr<ListNode> root;
  bool IsEmpty() const;
};

// "NAME:LINE:COL" of a byte offset, the column counted in bytes from 0.
std::string Location(const Tree& tree, size_t pos);

struct ParseOptions {
  std::string_view name;
  std::string_view leftDelim;
  std::string_view rightDelim;
  // Whether a function of that name exists (besides the built-in ones).
  std::function<bool(std::string_view)> hasFunc;
};

// Parses text into the tree of the named template (first) and the trees of
// the templates it defines. Throws Error.
std::vector<std::shared_ptr<Tree>> Parse(std::string_view text, const ParseOptions& options);

// The index of a built-in function, or -1.
int BuiltinIndex(std::string_view name);

// What an execution reads of the template set.
struct SetData {
  std::string name;
  std::string leftDelim = "{{";
  std::string rightDelim = "}}";
  FuncMap funcs;
  bool html = false;
  MissingKey missing = MissingKey::Default;
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> trees;
};

void Execute(const SetData& set, const Tree& tree, std::string& out, const Value& data,
             const FuncMap* extra, const Budget& budget);

// Go's HTMLEscapeString.

}  // namespace tmpl::detail
