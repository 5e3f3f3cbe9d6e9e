/*
 * Builds syntax trees from template text by recursive descent over the token list made by Lex. Run
 * reads top-level items and definitions, TextOrAction and Action choose by token, Control and
 * ItemList call each other for nested bodies, and Pipeline, Command, Operand and Term take
 * expressions apart from the outside in. They share the read position i_, the variables in scope
 * and the range and nesting depths. Syntax errors are thrown through ErrorAt, so a failed parse
 * hands back no trees.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "base/sprintf.h"
#include "tmpl/lex.h"
#include "tmpl/tree.h"

namespace tmpl::detail {

namespace {

// Relies on the order of the enum: whatever stands from Block on counts as a keyword here, Dot
// included, so a new kind of plain token belongs before Block.
bool IsKeyword(Tok t) { return t >= Tok::Block; }

// Go's rendering of a token in parse errors.
std::string TokenString(const Token& t) {
  if (t.type == Tok::Eof) return "EOF";
  if (IsKeyword(t.type)) return "<" + std::string(t.val) + ">";
  // Long tokens are cut so that a whole block of text does not land in the message.
  if (t.val.size() > 10) return base::Sprintf("%.10q...", t.val);
  return base::Sprintf("%q", t.val);
}

// Tells a caller of TextOrAction whether it got a node or ran into the tag that closes or splits
// the current body.
enum class Ctl { None, End, Else };

// Control structures and parenthesized pipelines nest at most this deep, so
// that parsing, executing and destroying a tree stay within a small stack.
constexpr int kMaxNesting = 200;

// With ctl None the item carries a node; with End or Else the node is null, and pos is there for
// the error message.
struct Item {
  NodePtr node;
  Ctl ctl = Ctl::None;
  size_t pos = 0;
};

// Accepts vertical tab and form feed as well, which the lexer's own space test does not.
bool IsSpaceOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  });
}

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& opt)
      : opt_(opt), src_(std::make_shared<const std::string>(text)) {
    toks_ = Lex(*src_, opt.leftDelim, opt.rightDelim);
    // Spare copies of the final token, so that look-ahead never runs off.
    Token last = toks_.back();
    for (int k = 0; k < 3; k++) toks_.push_back(last);
  }

  std::vector<std::shared_ptr<Tree>> Run() {
    StartTree();
    auto main = NewTree(std::string(opt_.name));
    // The root list starts at the first token; Peek also throws here if lexing failed at once.
    main->root = std::make_unique<ListNode>(Peek().pos);
    while (Peek().type != Tok::Eof) {
      if (Peek().type == Tok::LeftDelim) {
        // Looking for "define" may skip Space tokens, so a single Backup would not undo it. The
        // saved index does, and TextOrAction then sees the left delimiter again.
        size_t at = i_;
        Next();
        if (NextNonSpace().type == Tok::Define) {
          ParseDefinition();
          continue;
        }
        i_ = at;
      }
      Item item = TextOrAction();
      // At top level there is no open body, so a stray end or else has nothing to close.
      if (item.ctl != Ctl::None) ErrorAt(item.pos, "unexpected " + CtlString(item.ctl));
      main->root->nodes.push_back(std::move(item.node));
    }
    // The main tree is added last, after the definitions inside it, and so is subject to the same
    // rules for equal names.
    Add(main, lastPos_);
    std::vector<std::shared_ptr<Tree>> out;
    out.reserve(order_.size());
    // The map is sorted by name; order_ restores the order in which names were first added.
    for (const auto& name : order_) out.push_back(set_.at(name));
    return out;
  }

 private:
  static std::string CtlString(Ctl c) { return c == Ctl::End ? "{{end}}" : "{{else}}"; }

  [[noreturn]] void ErrorAt(size_t pos, const std::string& msg) const {
    // A temporary tree is enough here, since Location needs just the parse name and the text.
    Tree t;
    t.parseName = std::string(opt_.name);
    t.text = src_;
    throw Error("template: " + Location(t, pos) + ": " + msg);
  }
  [[noreturn]] void Errorf(const std::string& msg) const { ErrorAt(lastPos_, msg); }

  // Each token is read through here, so an Error token throws when the parser reaches it and
  // earlier syntax errors are reported first. The returned reference stays valid while parsing
  // goes on, as toks_ does not change after the constructor. lastPos_ is the position Errorf
  // reports, and peeking moves it too.
  const Token& Next() {
    const Token& t = toks_[std::min(i_, toks_.size() - 1)];
    if (t.type == Tok::Error) ErrorAt(t.pos, t.message);
    i_++;
    lastPos_ = t.pos;
    return t;
  }
  const Token& Peek() {
    const Token& t = Next();
    i_--;
    return t;
  }
  const Token& NextNonSpace() {
    for (;;) {
      const Token& t = Next();
      if (t.type != Tok::Space) return t;
    }
  }
  // Steps back over the found token but not over the spaces before it, so these are consumed.
  // Where spaces matter, as between arguments, Peek has to be used instead.
  const Token& PeekNonSpace() {
    const Token& t = NextNonSpace();
    i_--;
    return t;
  }
  void Backup() { i_--; }

  // One level of nesting for the lifetime of the object.
  class Nest {
   public:
    Nest(Parser& p, size_t pos) : p_(p) {
      // The 201st open level throws before the parser recurses any further.
      if (++p_.nesting_ > kMaxNesting)
        p_.ErrorAt(pos, base::Sprintf("nesting deeper than %d levels", kMaxNesting));
    }
    ~Nest() { p_.nesting_--; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& p_;
  };

  [[noreturn]] void Unexpected(const Token& t, std::string_view context) const {
    ErrorAt(t.pos, "unexpected " + TokenString(t) + " in " + std::string(context));
  }
  const Token& Expect(Tok type, std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.type != type) Unexpected(t, context);
    return t;
  }

  // A template body starts with "$" as its one variable and outside of any range, so it can
  // neither use variables of the surrounding text nor break out of a surrounding loop. nesting_ is
  // left alone, because the recursion goes on.
  void StartTree() {
    vars_ = {"$"};
    rangeDepth_ = 0;
  }

  std::shared_ptr<Tree> NewTree(std::string name) {
    auto t = std::make_shared<Tree>();
    t->name = std::move(name);
    t->parseName = std::string(opt_.name);
    t->text = src_;
    return t;
  }

  // pos: where the definition stands, for the error of a second one.
  void Add(const std::shared_ptr<Tree>& t, size_t pos) {
    auto it = set_.find(t->name);
    if (it == set_.end()) {
      set_[t->name] = t;
      order_.push_back(t->name);
      return;
    }
    // An empty tree, one with nothing but white space, gives way to a later one of the same name,
    // and a later empty one is ignored. So a blank "a" followed by an "a" with text keeps the
    // text, while two with content are an error.
    if (it->second->IsEmpty()) {
      it->second = t;
      return;
    }
    if (!t->IsEmpty())
      ErrorAt(pos, base::Sprintf("template: multiple definition of template %q", t->name));
  }

  std::string ParseTemplateName(const Token& t, std::string_view context) {
    if (t.type != Tok::String && t.type != Tok::RawString) Unexpected(t, context);
    std::string name;
    if (!UnquoteString(t.val, name)) ErrorAt(t.pos, "invalid syntax");
    return name;
  }

  // {{define "name"}} ... {{end}}; the left delimiter and keyword are read.
  void ParseDefinition() {
    constexpr std::string_view context = "define clause";
    const Token& nameTok = NextNonSpace();
    std::string name = ParseTemplateName(nameTok, context);
    Expect(Tok::RightDelim, context);
    // Saved and restored around the body, as StartTree wipes the scope that the text after the
    // definition still needs.
    auto savedVars = std::move(vars_);
    int savedDepth = rangeDepth_;
    StartTree();
    auto tree = NewTree(name);
    auto [list, end] = ItemList();
    if (end.ctl != Ctl::End)
      ErrorAt(end.pos, "unexpected " + CtlString(end.ctl) + " in " + std::string(context));
    tree->root = std::move(list);
    Add(tree, nameTok.pos);
    vars_ = std::move(savedVars);
    rangeDepth_ = savedDepth;
  }

  // Reads items up to the end or else tag that belongs to this body and returns that tag with the
  // list, for the caller to judge. Nested bodies consume their own end tags. Running out of input
  // throws, so a returned item has its ctl set.
  std::pair<std::unique_ptr<ListNode>, Item> ItemList() {
    auto list = std::make_unique<ListNode>(PeekNonSpace().pos);
    while (PeekNonSpace().type != Tok::Eof) {
      Item item = TextOrAction();
      if (item.ctl != Ctl::None) return {std::move(list), std::move(item)};
      list->nodes.push_back(std::move(item.node));
    }
    ErrorAt(PeekNonSpace().pos, "unexpected EOF");
  }

  Item TextOrAction() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::Text: {
        Item item;
        item.node = std::make_unique<TextNode>(t.pos, t.val);
        return item;
      }
      case Tok::LeftDelim:
        return Action();
      default:
        Unexpected(t, "input");
    }
  }

  Item Action() {
    const Token& t = NextNonSpace();
    Item item;
    item.pos = t.pos;
    switch (t.type) {
      case Tok::Block:
        item.node = BlockControl();
        return item;
      case Tok::Break:
      case Tok::Continue:
        item.node = BreakControl(t);
        return item;
      case Tok::Else: {
        const Token& p = PeekNonSpace();
        // "{{else if" and "{{else with" leave the keyword for the control.
        if (p.type != Tok::If && p.type != Tok::With) Expect(Tok::RightDelim, "else");
        item.ctl = Ctl::Else;
        return item;
      }
      case Tok::End:
        // The whole tag is consumed here, so callers that receive End go on directly behind it.
        Expect(Tok::RightDelim, "end");
        item.ctl = Ctl::End;
        return item;
      case Tok::If:
        item.node = Control(NodeType::If, "if");
        return item;
      case Tok::Range:
        item.node = Control(NodeType::Range, "range");
        return item;
      case Tok::With:
        item.node = Control(NodeType::With, "with");
        return item;
      case Tok::Template:
        item.node = TemplateControl();
        return item;
      default:
        break;
    }
    // No keyword, so the token is the start of a pipeline and is given back. A "define" inside a
    // body also lands here and is refused by Pipeline.
    Backup();
    size_t pos = Peek().pos;
    auto pipe = Pipeline("command", Tok::RightDelim);
    size_t end = pipe->end;
    item.node = std::make_unique<ActionNode>(pos, std::move(pipe));
    item.node->end = end;
    return item;
  }

  NodePtr BreakControl(const Token& kw) {
    bool isBreak = kw.type == Tok::Break;
    std::string what = isBreak ? "{{break}}" : "{{continue}}";
    const Token& t = NextNonSpace();
    if (t.type != Tok::RightDelim) Unexpected(t, what);
    // The depth counts the open range bodies of the current template, so an if inside a range may
    // hold a break, but a block inside a range may not.
    if (rangeDepth_ == 0) ErrorAt(kw.pos, what + " outside {{range}}");
    return std::make_unique<Node>(isBreak ? NodeType::Break : NodeType::Continue, kw.pos);
  }

  NodePtr Control(NodeType type, std::string_view context) {
    // Held until the end tag is read. An "else if" is parsed by a call from within this one, so
    // each link of such a chain costs a level too.
    Nest nest(*this, PeekNonSpace().pos);
    // Variables are a stack: cutting it back to this size at the end drops what the pipeline and
    // the bodies declared, while the pipeline's variables stay visible in both branches.
    size_t savedVars = vars_.size();
    auto node = std::make_unique<BranchNode>(type, PeekNonSpace().pos);
    node->pipe = Pipeline(context, Tok::RightDelim);
    node->end = node->pipe->end;
    if (type == NodeType::Range) rangeDepth_++;
    auto [list, next] = ItemList();
    // Lowered before the else part is read, since that part is not inside the loop.
    if (type == NodeType::Range) rangeDepth_--;
    node->list = std::move(list);
    if (next.ctl == Ctl::Else) {
      // "{{if a}}x{{else if b}}y{{end}}" is "{{if a}}x{{else}}{{if b}}y{{end}}{{end}}".
      if (type == NodeType::If && Peek().type == Tok::If) {
        Next();
        node->elseList = std::make_unique<ListNode>(next.pos);
        node->elseList->nodes.push_back(Control(NodeType::If, "if"));
      } else if (type == NodeType::With && Peek().type == Tok::With) {
        Next();
        node->elseList = std::make_unique<ListNode>(next.pos);
        node->elseList->nodes.push_back(Control(NodeType::With, "with"));
      } else {
        auto [elseList, end] = ItemList();
        // A second else after the first one ends up here.
        if (end.ctl != Ctl::End) ErrorAt(end.pos, "expected end; found " + CtlString(end.ctl));
        node->elseList = std::move(elseList);
      }
    }
    vars_.resize(savedVars);
    return node;
  }

  NodePtr TemplateControl() {
    constexpr std::string_view context = "template clause";
    const Token& t = NextNonSpace();
    auto node = std::make_unique<TemplateNode>(t.pos, ParseTemplateName(t, context));
    // The argument is optional: with {{template "a"}} the delimiter is consumed by this test and
    // pipe stays null.
    if (NextNonSpace().type != Tok::RightDelim) {
      Backup();
      node->pipe = Pipeline(context, Tok::RightDelim);
    }
    node->end = node->pipe ? node->pipe->end : t.pos + t.val.size();
    return node;
  }

  // Defines a template and calls it in the same place: the body becomes a tree of its own, and the
  // returned node refers to it by name.
  NodePtr BlockControl() {
    constexpr std::string_view context = "block clause";
    const Token& t = NextNonSpace();
    auto node = std::make_unique<TemplateNode>(t.pos, ParseTemplateName(t, context));
    // Read before StartTree, so the argument can use the variables of the surrounding template.
    // Unlike in a template clause it is required, as Pipeline throws when it finds no command.
    node->pipe = Pipeline(context, Tok::RightDelim);
    node->end = node->pipe->end;
    Nest nest(*this, t.pos);
    auto savedVars = std::move(vars_);
    int savedDepth = rangeDepth_;
    StartTree();
    auto tree = NewTree(node->name);
    auto [list, end] = ItemList();
    if (end.ctl != Ctl::End)
      ErrorAt(end.pos, "unexpected " + CtlString(end.ctl) + " in " + std::string(context));
    tree->root = std::move(list);
    Add(tree, t.pos);
    vars_ = std::move(savedVars);
    rangeDepth_ = savedDepth;
    return node;
  }

  bool HasVar(std::string_view name) const {
    return std::find(vars_.begin(), vars_.end(), name) != vars_.end();
  }

  // Reads optional declarations, then commands up to the end token, which it consumes: the right
  // delimiter for an action, the right parenthesis for a nested pipeline.
  std::unique_ptr<PipeNode> Pipeline(std::string_view context, Tok end) {
    auto pipe = std::make_unique<PipeNode>(PeekNonSpace().pos);
    for (;;) {  // declarations
      if (PeekNonSpace().type != Tok::Variable) break;
      size_t at = i_;
      const Token& v = Next();
      const Token& next = PeekNonSpace();
      if (next.type == Tok::Assign || next.type == Tok::Declare) {
        pipe->isAssign = next.type == Tok::Assign;
        NextNonSpace();
        // Has to come before the name is added to vars_, or the test would find it there and pass.
        if (pipe->isAssign && !HasVar(v.val)) {
          ErrorAt(v.pos, base::Sprintf("undefined variable %q", v.val));
        }
        pipe->decl.emplace_back(v.val);
        vars_.emplace_back(v.val);
        break;
      }
      if (next.type == Tok::Char && next.val == ",") {
        NextNonSpace();
        pipe->decl.emplace_back(v.val);
        vars_.emplace_back(v.val);
        // Range may declare two variables. In "$i, $v := .x" the comma after $i leads to another
        // round, which reads $v and the sign; a second comma finds two names and fails.
        if (context == "range" && pipe->decl.size() < 2) {
          Tok p = PeekNonSpace().type;
          if (p == Tok::Variable || p == Tok::RightDelim || p == Tok::RightParen) continue;
          Errorf("range can only initialize variables");
        }
        Errorf("too many declarations in " + std::string(context));
      }
      // The variable was a plain operand. Going back to the saved index also restores the space
      // behind it, which Command needs to tell "$x 1" from two operands that touch.
      i_ = at;
      break;
    }
    for (;;) {
      const Token& t = NextNonSpace();
      if (t.type == end) {
        pipe->end = pipe->cmds.empty() ? t.pos : pipe->cmds.back()->end;
        CheckPipeline(*pipe, context);
        return pipe;
      }
      switch (t.type) {
        case Tok::Bool:
        case Tok::CharConstant:
        case Tok::Dot:
        case Tok::Field:
        case Tok::Identifier:
        case Tok::Number:
        case Tok::Nil:
        case Tok::RawString:
        case Tok::String:
        case Tok::Variable:
        case Tok::LeftParen:
          // Given back so that Command starts at its first operand.
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default:
          Unexpected(t, context);
      }
    }
  }

  void CheckPipeline(const PipeNode& pipe, std::string_view context) {
    if (pipe.cmds.empty()) Errorf("missing value for " + std::string(context));
    // Starts at 1 because the first stage may be a plain value. A literal, dot or nil further on
    // cannot be called: "1 | 2" fails with stage 2, as k + 1 counts from one.
    for (size_t k = 1; k < pipe.cmds.size(); k++) {
      NodeType t = pipe.cmds[k]->args[0]->type;
      if (t == NodeType::Literal || t == NodeType::Dot || t == NodeType::Nil) {
        ErrorAt(pipe.cmds[k]->pos,
                base::Sprintf("non executable command in pipeline stage %d", k + 1));
      }
    }
  }

  // Collects operands separated by spaces. A pipe sign ends the command and is consumed, while a
  // closing delimiter or parenthesis is given back for Pipeline to match against its end token.
  std::unique_ptr<CommandNode> Command() {
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      if (NodePtr operand = Operand()) {
        cmd->end = operand->end;
        cmd->args.push_back(std::move(operand));
      }
      const Token& t = Next();
      // Also taken for a space before the closing delimiter; Operand then returns null in the next
      // round and the loop ends on the delimiter. Operands without a space between them are
      // refused below.
      if (t.type == Tok::Space) continue;
      if (t.type == Tok::RightDelim || t.type == Tok::RightParen) {
        Backup();
      } else if (t.type != Tok::Pipe) {
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Errorf("empty command");
    return cmd;
  }

  NodePtr Operand() {
    NodePtr node = Term();
    if (!node) return nullptr;
    // Peek and not PeekNonSpace, because the space matters: "x.a" is a field of x, "x .a" is x
    // with the argument .a.
    if (Peek().type != Tok::Field) return node;
    std::vector<std::string> fields;
    size_t end = node->end;
    while (Peek().type == Tok::Field) {
      const Token& f = Next();
      fields.emplace_back(f.val.substr(1));
      end = f.pos + f.val.size();
    }
    switch (node->type) {
      case NodeType::Field: {
        // Extends the path in place: ".a.b" becomes one node with a and b, and "$x.a" one with $x
        // and a. Other terms, such as a parenthesized pipeline, are wrapped in a chain node
        // instead.
        auto& ident = static_cast<FieldNode&>(*node).ident;
        ident.insert(ident.end(), fields.begin(), fields.end());
        node->end = end;
        return node;
      }
      case NodeType::Variable: {
        auto& ident = static_cast<VariableNode&>(*node).ident;
        ident.insert(ident.end(), fields.begin(), fields.end());
        node->end = end;
        return node;
      }
      case NodeType::Literal:
      case NodeType::Nil:
      case NodeType::Dot:
        ErrorAt(node->pos,
                base::Sprintf("unexpected . after term %q",
                                 std::string_view(*src_).substr(node->pos, node->end - node->pos)));
      default: {
        auto chain = std::make_unique<ChainNode>(node->pos);
        chain->end = end;
        chain->node = std::move(node);
        chain->field = std::move(fields);
        return chain;
      }
    }
  }

  // Reads one operand without its field suffixes. Null means that the token cannot start an
  // operand; it is given back for Command to look at.
  NodePtr Term() {
    const Token& t = NextNonSpace();
    size_t tend = t.pos + t.val.size();
    NodePtr node;
    switch (t.type) {
      case Tok::Identifier: {
        int b = BuiltinIndex(t.val);
        // Functions are resolved while parsing, so an unknown name fails even in a branch that
        // would not run. Builtins are looked up first, and hasFunc may be unset.
        if (b < 0 && !(opt_.hasFunc && opt_.hasFunc(t.val))) {
          ErrorAt(t.pos, base::Sprintf("function %q not defined", t.val));
        }
        node = std::make_unique<IdentifierNode>(t.pos, t.val, b);
        break;
      }
      case Tok::Dot:
        node = std::make_unique<Node>(NodeType::Dot, t.pos);
        break;
      case Tok::Nil:
        node = std::make_unique<Node>(NodeType::Nil, t.pos);
        break;
      case Tok::Variable: {
        if (!HasVar(t.val)) ErrorAt(t.pos, base::Sprintf("undefined variable %q", t.val));
        auto v = std::make_unique<VariableNode>(t.pos);
        v->ident.emplace_back(t.val);
        node = std::move(v);
        break;
      }
      case Tok::Field: {
        auto f = std::make_unique<FieldNode>(t.pos);
        // Drops the leading dot, which the lexer keeps in the value.
        f->ident.emplace_back(t.val.substr(1));
        node = std::move(f);
        break;
      }
      case Tok::Bool:
        node = std::make_unique<LiteralNode>(t.pos, Value(t.val == "true"));
        break;
      case Tok::CharConstant: {
        char32_t r;
        if (!UnquoteChar(t.val, r)) {
          ErrorAt(t.pos, base::Sprintf("malformed character constant: %s", t.val));
        }
        node = std::make_unique<LiteralNode>(t.pos, Value(static_cast<std::int64_t>(r)));
        break;
      }
      case Tok::Number:
        node = std::make_unique<LiteralNode>(t.pos, ParseNumber(t));
        break;
      case Tok::LeftParen: {
        // Parentheses count towards the same limit as control structures, since they recurse
        // through Pipeline as well.
        Nest nest(*this, t.pos);
        auto pipe = Pipeline("parenthesized pipeline", Tok::RightParen);
        pipe->pos = t.pos;
        pipe->end = pipe->end + 1;
        return pipe;
      }
      case Tok::String:
      case Tok::RawString: {
        std::string s;
        if (!UnquoteString(t.val, s)) ErrorAt(t.pos, "invalid syntax");
        node = std::make_unique<LiteralNode>(t.pos, Value(s));
        break;
      }
      default:
        Backup();
        return nullptr;
    }
    node->end = tend;
    return node;
  }

  // Underscores are removed first, so "1_000" is 1000. The sign is split off too, because
  // from_chars takes no plus sign, and no minus for an unsigned result.
  Value ParseNumber(const Token& t) {
    auto bad = [&]() -> Value {
      ErrorAt(t.pos, base::Sprintf("illegal number syntax: %q", t.val));
    };
    std::string s;
    for (char c : t.val) {
      if (c != '_') s += c;
    }
    bool neg = false;
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body.empty()) return bad();
    bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
    // In hexadecimal "e" is a digit, so there just a dot or "p" makes a float: "0x1e" is the
    // integer 30, "1e2" is the float 100, and "0x1p4" is the float 16.
    bool isFloat = body.find_first_of(hex ? ".pP" : ".eE") != std::string_view::npos;
    if (!isFloat) {
      int base = 10;
      std::string_view digits = body;
      if (body.size() > 1 && body[0] == '0') {
        char p = body[1];
        if (p == 'x' || p == 'X') {
          base = 16, digits.remove_prefix(2);
        } else if (p == 'o' || p == 'O') {
          base = 8, digits.remove_prefix(2);
        } else if (p == 'b' || p == 'B') {
          base = 2, digits.remove_prefix(2);
        } else {
          // A leading zero alone means octal: "017" is 15, and "08" fails because from_chars finds
          // no octal digit. A single "0" does not get here and stays decimal.
          base = 8, digits.remove_prefix(1);
        }
      }
      std::uint64_t u = 0;
      if (digits.empty()) return bad();
      auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
      // Negative numbers reach one further than positive ones, so -9223372036854775808 is accepted
      // and the same digits without the sign overflow. The magnitude is tested as unsigned, where
      // it still fits.
      if (res.ec == std::errc::result_out_of_range ||
          (res.ec == std::errc() && res.ptr == digits.data() + digits.size() &&
           u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) +
                   (neg ? 1 : 0))) {
        ErrorAt(t.pos, base::Sprintf("integer overflow: %q", t.val));
      }
      // Leftover characters are an error, for example the 9 in "0b19".
      if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return bad();
      // Negating while unsigned avoids signed overflow for the lowest value: 0 - 2^63 wraps to
      // 2^63, which converts to the smallest int64.
      return Value(neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u));
    }
    double d = 0;
    std::string_view digits = body;
    auto fmt = std::chars_format::general;
    if (hex) {
      // The hex format of from_chars expects the digits without "0x".
      digits.remove_prefix(2);
      fmt = std::chars_format::hex;
    }
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), d, fmt);
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return bad();
    return Value(neg ? -d : d);
  }

  // A reference, so the options must outlive the parser; Parse uses it within one call.
  const ParseOptions& opt_;
  std::shared_ptr<const std::string> src_;
  std::vector<Token> toks_;
  size_t i_ = 0;
  size_t lastPos_ = 0;
  std::vector<std::string> vars_;
  int rangeDepth_ = 0;
  int nesting_ = 0;
  // Add fills this by name; a replaced tree keeps the place its name has in order_.
  std::map<std::string, std::shared_ptr<Tree>, std::less<>> set_;
  std::vector<std::string> order_;
};

// A list is empty if its children are, and text is if it is blank; any action counts as content.
// Comments and definitions leave no node, so a text that holds just definitions has an empty main
// tree and does not clash with a definition of its name.
bool IsEmptyNode(const Node& n) {
  switch (n.type) {
    case NodeType::List: {
      const auto& list = static_cast<const ListNode&>(n);
      return std::all_of(list.nodes.begin(), list.nodes.end(),
                         [](const NodePtr& c) { return IsEmptyNode(*c); });
    }
    case NodeType::Text:
      return IsSpaceOnly(static_cast<const TextNode&>(n).text);
    default:
      return false;
  }
}

}  // namespace

bool Tree::IsEmpty() const { return !root || IsEmptyNode(*root); }

std::string Location(const Tree& tree, size_t pos) {
  std::string_view text = tree.text ? std::string_view(*tree.text) : std::string_view();
  pos = std::min(pos, text.size());
  std::string_view before = text.substr(0, pos);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t nl = before.rfind('\n');
  size_t col = nl == std::string_view::npos ? pos : pos - nl - 1;
  return tree.parseName + ":" + std::to_string(line) + ":" + std::to_string(col);
}

std::vector<std::shared_ptr<Tree>> Parse(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).Run();
}

}  // namespace tmpl::detail
