#include "kit/markdown/search_snippet.hpp"

#include "kit/markdown/wikilink.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>
#include <cctype>
#include <unordered_map>
#include <vector>

namespace welmora::MarkdownText {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80; }

// A line without the marks that open it: indentation, quote marks, a heading's hashes, a list
// item's bullet or number and its task box, a table's pipes. A fence or a rule is no text.
std::string_view blockText(std::string_view line, bool& dropped) {
    dropped = false;
    auto skipSpaces = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skipSpaces();
    while (!line.empty() && line.front() == '>') {
        line.remove_prefix(1);
        skipSpaces();
    }
    if (line.starts_with("```") || line.starts_with("~~~")) {
        dropped = true;
        return {};
    }
    // A thematic break or a frontmatter fence: three or more of one of - * _ and nothing else.
    if (line.size() >= 3 && (line.front() == '-' || line.front() == '*' || line.front() == '_')) {
        bool rule = true;
        for (char c : line) rule = rule && (c == line.front() || c == ' ' || c == '\t');
        if (rule) {
            dropped = true;
            return {};
        }
    }
    // A table's delimiter row: pipes, dashes and colons only.
    if (line.find('-') != std::string_view::npos && line.find('|') != std::string_view::npos &&
        line.find_first_not_of("|-: \t") == std::string_view::npos) {
        dropped = true;
        return {};
    }
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    if (hashes > 0 && hashes <= 6 && (hashes == line.size() || line[hashes] == ' ')) {
        line.remove_prefix(hashes);
        skipSpaces();
    }
    if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '+') && line[1] == ' ') {
        line.remove_prefix(2);
        skipSpaces();
    } else {
        std::size_t digits = 0;
        while (digits < line.size() && digits < 9 && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
        if (digits > 0 && digits + 1 < line.size() && (line[digits] == '.' || line[digits] == ')') && line[digits + 1] == ' ') {
            line.remove_prefix(digits + 2);
            skipSpaces();
        }
    }
    if (line.size() >= 3 && line[0] == '[' && (line[1] == ' ' || line[1] == 'x' || line[1] == 'X') && line[2] == ']') {
        line.remove_prefix(3);
        skipSpaces();
    }
    return line;
}

bool isLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)); }

// How many bytes the character at `at` takes: a lead byte and the continuation bytes after it (a
// byte that is no UTF-8 is one character of its own), so that no character is ever cut.
std::size_t characterLength(std::string_view text, std::size_t at) {
    std::size_t end = at + 1;
    if (static_cast<unsigned char>(text[at]) >= 0xC0) {
        while (end < text.size() && end < at + 4 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return end - at;
}

// The signs TeX's commands stand for, as the reader's math draws them.
const std::unordered_map<std::string_view, std::string_view>& texSigns() {
    static const std::unordered_map<std::string_view, std::string_view> signs = {
        {"alpha", "α"}, {"beta", "β"}, {"gamma", "γ"}, {"delta", "δ"}, {"epsilon", "ϵ"}, {"varepsilon", "ε"},
        {"zeta", "ζ"}, {"eta", "η"}, {"theta", "θ"}, {"vartheta", "ϑ"}, {"iota", "ι"}, {"kappa", "κ"},
        {"lambda", "λ"}, {"mu", "μ"}, {"nu", "ν"}, {"xi", "ξ"}, {"pi", "π"}, {"varpi", "ϖ"}, {"rho", "ρ"},
        {"varrho", "ϱ"}, {"sigma", "σ"}, {"varsigma", "ς"}, {"tau", "τ"}, {"upsilon", "υ"}, {"phi", "ϕ"},
        {"varphi", "φ"}, {"chi", "χ"}, {"psi", "ψ"}, {"omega", "ω"}, {"Gamma", "Γ"}, {"Delta", "Δ"},
        {"Theta", "Θ"}, {"Lambda", "Λ"}, {"Xi", "Ξ"}, {"Pi", "Π"}, {"Sigma", "Σ"}, {"Upsilon", "Υ"},
        {"Phi", "Φ"}, {"Psi", "Ψ"}, {"Omega", "Ω"},
        {"int", "∫"}, {"iint", "∬"}, {"iiint", "∭"}, {"oint", "∮"}, {"sum", "∑"}, {"prod", "∏"},
        {"coprod", "∐"}, {"bigcup", "⋃"}, {"bigcap", "⋂"}, {"infty", "∞"}, {"partial", "∂"}, {"nabla", "∇"},
        {"pm", "±"}, {"mp", "∓"}, {"times", "×"}, {"div", "÷"}, {"cdot", "·"}, {"cdotp", "·"}, {"cdots", "⋯"},
        {"ldots", "…"}, {"dots", "…"}, {"vdots", "⋮"}, {"ddots", "⋱"}, {"le", "≤"}, {"leq", "≤"}, {"ge", "≥"},
        {"geq", "≥"}, {"ne", "≠"}, {"neq", "≠"}, {"approx", "≈"}, {"equiv", "≡"}, {"sim", "∼"}, {"simeq", "≃"},
        {"cong", "≅"}, {"propto", "∝"}, {"ll", "≪"}, {"gg", "≫"}, {"in", "∈"}, {"notin", "∉"}, {"ni", "∋"},
        {"subset", "⊂"}, {"subseteq", "⊆"}, {"supset", "⊃"}, {"supseteq", "⊇"}, {"cup", "∪"}, {"cap", "∩"},
        {"setminus", "∖"}, {"emptyset", "∅"}, {"varnothing", "∅"}, {"forall", "∀"}, {"exists", "∃"},
        {"nexists", "∄"}, {"neg", "¬"}, {"lnot", "¬"}, {"land", "∧"}, {"wedge", "∧"}, {"lor", "∨"}, {"vee", "∨"},
        {"to", "→"}, {"rightarrow", "→"}, {"leftarrow", "←"}, {"gets", "←"}, {"leftrightarrow", "↔"},
        {"Rightarrow", "⇒"}, {"Leftarrow", "⇐"}, {"Leftrightarrow", "⇔"}, {"implies", "⟹"}, {"iff", "⟺"},
        {"mapsto", "↦"}, {"uparrow", "↑"}, {"downarrow", "↓"}, {"langle", "⟨"}, {"rangle", "⟩"}, {"lfloor", "⌊"},
        {"rfloor", "⌋"}, {"lceil", "⌈"}, {"rceil", "⌉"}, {"circ", "∘"}, {"degree", "°"}, {"prime", "′"},
        {"hbar", "ℏ"}, {"ell", "ℓ"}, {"Re", "ℜ"}, {"Im", "ℑ"}, {"aleph", "ℵ"}, {"angle", "∠"}, {"perp", "⊥"},
        {"parallel", "∥"}, {"mid", "∣"}, {"ast", "∗"}, {"star", "⋆"}, {"bullet", "•"}, {"oplus", "⊕"},
        {"otimes", "⊗"}, {"odot", "⊙"}, {"dagger", "†"}, {"triangle", "△"}, {"square", "□"}, {"top", "⊤"},
        {"bot", "⊥"}, {"vdash", "⊢"}, {"models", "⊨"}, {"colon", ":"}, {"lbrace", "{"}, {"rbrace", "}"},
        {"vert", "|"}, {"Vert", "‖"}, {"backslash", "\\"},
        // Named functions read as their names.
        {"sin", "sin"}, {"cos", "cos"}, {"tan", "tan"}, {"cot", "cot"}, {"sec", "sec"}, {"csc", "csc"},
        {"arcsin", "arcsin"}, {"arccos", "arccos"}, {"arctan", "arctan"}, {"sinh", "sinh"}, {"cosh", "cosh"},
        {"tanh", "tanh"}, {"log", "log"}, {"ln", "ln"}, {"lg", "lg"}, {"exp", "exp"}, {"lim", "lim"},
        {"liminf", "lim inf"}, {"limsup", "lim sup"}, {"max", "max"}, {"min", "min"}, {"sup", "sup"},
        {"inf", "inf"}, {"det", "det"}, {"arg", "arg"}, {"deg", "deg"}, {"dim", "dim"}, {"gcd", "gcd"},
        {"hom", "hom"}, {"ker", "ker"}, {"Pr", "Pr"}, {"mod", "mod"}, {"bmod", "mod"},
    };
    return signs;
}

// The raised and lowered forms of the characters that have one.
const std::unordered_map<std::string_view, std::string_view>& scriptForms(bool raised) {
    static const std::unordered_map<std::string_view, std::string_view> superscripts = {
        {"0", "⁰"}, {"1", "¹"}, {"2", "²"}, {"3", "³"}, {"4", "⁴"}, {"5", "⁵"}, {"6", "⁶"}, {"7", "⁷"}, {"8", "⁸"},
        {"9", "⁹"}, {"+", "⁺"}, {"-", "⁻"}, {"−", "⁻"}, {"=", "⁼"}, {"(", "⁽"}, {")", "⁾"}, {"a", "ᵃ"}, {"b", "ᵇ"},
        {"c", "ᶜ"}, {"d", "ᵈ"}, {"e", "ᵉ"}, {"f", "ᶠ"}, {"g", "ᵍ"}, {"h", "ʰ"}, {"i", "ⁱ"}, {"j", "ʲ"}, {"k", "ᵏ"},
        {"l", "ˡ"}, {"m", "ᵐ"}, {"n", "ⁿ"}, {"o", "ᵒ"}, {"p", "ᵖ"}, {"r", "ʳ"}, {"s", "ˢ"}, {"t", "ᵗ"}, {"u", "ᵘ"},
        {"v", "ᵛ"}, {"w", "ʷ"}, {"x", "ˣ"}, {"y", "ʸ"}, {"z", "ᶻ"}, {"A", "ᴬ"}, {"B", "ᴮ"}, {"D", "ᴰ"}, {"E", "ᴱ"},
        {"G", "ᴳ"}, {"H", "ᴴ"}, {"I", "ᴵ"}, {"J", "ᴶ"}, {"K", "ᴷ"}, {"L", "ᴸ"}, {"M", "ᴹ"}, {"N", "ᴺ"}, {"O", "ᴼ"},
        {"P", "ᴾ"}, {"R", "ᴿ"}, {"T", "ᵀ"}, {"U", "ᵁ"}, {"V", "ⱽ"}, {"W", "ᵂ"}, {"α", "ᵅ"}, {"β", "ᵝ"}, {"γ", "ᵞ"},
        {"δ", "ᵟ"}, {"φ", "ᵠ"}, {"ϕ", "ᵠ"}, {"χ", "ᵡ"}, {"θ", "ᶿ"}, {"′", "′"},
        // Already raised.
        {"⁰", "⁰"}, {"¹", "¹"}, {"²", "²"}, {"³", "³"}, {"⁴", "⁴"}, {"⁵", "⁵"}, {"⁶", "⁶"}, {"⁷", "⁷"}, {"⁸", "⁸"},
        {"⁹", "⁹"}, {"⁺", "⁺"}, {"⁻", "⁻"}, {"⁼", "⁼"}, {"⁽", "⁽"}, {"⁾", "⁾"}, {"ⁿ", "ⁿ"}, {"ⁱ", "ⁱ"}, {"ˣ", "ˣ"},
    };
    static const std::unordered_map<std::string_view, std::string_view> subscripts = {
        {"0", "₀"}, {"1", "₁"}, {"2", "₂"}, {"3", "₃"}, {"4", "₄"}, {"5", "₅"}, {"6", "₆"}, {"7", "₇"}, {"8", "₈"},
        {"9", "₉"}, {"+", "₊"}, {"-", "₋"}, {"−", "₋"}, {"=", "₌"}, {"(", "₍"}, {")", "₎"}, {"a", "ₐ"}, {"e", "ₑ"},
        {"h", "ₕ"}, {"i", "ᵢ"}, {"j", "ⱼ"}, {"k", "ₖ"}, {"l", "ₗ"}, {"m", "ₘ"}, {"n", "ₙ"}, {"o", "ₒ"}, {"p", "ₚ"},
        {"r", "ᵣ"}, {"s", "ₛ"}, {"t", "ₜ"}, {"u", "ᵤ"}, {"v", "ᵥ"}, {"x", "ₓ"}, {"β", "ᵦ"}, {"γ", "ᵧ"}, {"ρ", "ᵨ"},
        {"φ", "ᵩ"}, {"ϕ", "ᵩ"}, {"χ", "ᵪ"},
        // Already lowered.
        {"₀", "₀"}, {"₁", "₁"}, {"₂", "₂"}, {"₃", "₃"}, {"₄", "₄"}, {"₅", "₅"}, {"₆", "₆"}, {"₇", "₇"}, {"₈", "₈"},
        {"₉", "₉"}, {"₊", "₊"}, {"₋", "₋"}, {"₌", "₌"}, {"₍", "₍"}, {"₎", "₎"}, {"ᵢ", "ᵢ"}, {"ⱼ", "ⱼ"}, {"ₙ", "ₙ"},
    };
    return raised ? superscripts : subscripts;
}

std::string_view trimmedSpaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

bool isOneCharacter(std::string_view text) { return !text.empty() && characterLength(text, 0) == text.size(); }

// A sub- or superscript: raised or lowered characters where each has such a form ("e⁻ˣ²"),
// else the mark and the text, in parentheses when it is more than one character ("∫_(-∞)").
void writeScript(std::string_view script, bool raised, std::string& out) {
    script = trimmedSpaces(script);
    if (script.empty()) return;
    const auto& forms = scriptForms(raised);
    std::string shifted;
    for (std::size_t at = 0; at < script.size();) {
        const std::size_t length = characterLength(script, at);
        const std::string_view character = script.substr(at, length);
        at += length;
        if (character == " ") continue;
        const auto form = forms.find(character);
        if (form == forms.end()) {
            out += raised ? '^' : '_';
            if (isOneCharacter(script)) {
                out += script;
            } else {
                out += '(';
                out += script;
                out += ')';
            }
            return;
        }
        shifted += form->second;
    }
    out += shifted;
}

// A fraction's part, in parentheses when an operator or a space stands in it outside any
// parentheses of its own ("n(n+1)" stays, "a+b" becomes "(a+b)").
void writeFractionPart(std::string_view part, std::string& out) {
    part = trimmedSpaces(part);
    int depth = 0;
    bool loose = false;
    for (std::size_t at = 0; at < part.size() && !loose; ++at) {
        const char c = part[at];
        if (c == '(' || c == '[') ++depth;
        else if ((c == ')' || c == ']') && depth > 0) --depth;
        else if (depth == 0 && (c == ' ' || c == '+' || c == '-' || c == '=' || c == '<' || c == '>' || c == '/')) loose = true;
        else if (depth == 0 && static_cast<unsigned char>(c) >= 0x80) {
            const std::string_view character = part.substr(at, characterLength(part, at));
            loose = character == "±" || character == "∓" || character == "×" || character == "÷" || character == "·" || character == "−";
        }
    }
    if (!loose) {
        out += part;
        return;
    }
    out += '(';
    out += part;
    out += ')';
}

// The text of a TeX formula as the reader's math reads: its commands as the signs they stand for
// (\int ∫, \infty ∞, \sqrt{\pi} √π, \frac{a}{b} a/b), sub- and superscripts raised or lowered
// where the characters allow it, and its braces and spacing commands gone. Each character is
// looked at once; groups nested deeper than a few dozen levels are read flat.
class MathText {
public:
    // `depth`: how deep in another formula this one stands (a root's index).
    explicit MathText(std::string_view tex, int depth = 0) : tex_(tex), depth_(depth) {}

    void write(std::string& out) {
        while (i_ < tex_.size()) list(out, depth_);
    }

private:
    static constexpr int kDeepest = 32;

    bool at(char c) const { return i_ < tex_.size() && tex_[i_] == c; }

    // Up to the end, or to the closing brace of the group `depth` levels in (consumed).
    void list(std::string& out, int depth) {
        while (i_ < tex_.size()) {
            const char c = tex_[i_];
            if (c == '}') {
                ++i_;
                if (flat_ > 0) {
                    --flat_;
                    continue;
                }
                if (depth > 0) return;
                out += ' ';  // a closing brace of a formula the text begins inside
                continue;
            }
            atom(out, depth);
        }
    }

    void atom(std::string& out, int depth) {
        const char c = tex_[i_];
        if (depth >= kDeepest && (c == '{' || c == '^' || c == '_' || c == '\\')) {
            // Nested too deep to be read in full: its marks go, its characters stay.
            ++i_;
            if (c == '{') {
                ++flat_;
            } else if (c == '\\') {
                while (i_ < tex_.size() && isLetter(tex_[i_])) ++i_;
                out += ' ';
            }
            return;
        }
        if (c == '{') {
            ++i_;
            list(out, depth + 1);
            if (at('{')) out += ' ';  // "{1}{2}": two groups read apart
        } else if (c == '^' || c == '_') {
            ++i_;
            std::string script;
            argument(script, depth + 1);
            writeScript(script, c == '^', out);
        } else if (c == '&') {
            ++i_;
            out += ' ';
        } else if (c == '\\') {
            command(out, depth);
        } else {
            const std::size_t length = characterLength(tex_, i_);
            out += tex_.substr(i_, length);
            i_ += length;
        }
    }

    // One argument: a group, a command or a character, after any spaces.
    void argument(std::string& out, int depth) {
        while (at(' ')) ++i_;
        if (i_ >= tex_.size() || at('}')) return;
        if (at('{') && depth < kDeepest) {
            ++i_;
            list(out, depth + 1);
            return;
        }
        atom(out, depth);
    }

    void command(std::string& out, int depth) {
        ++i_;  // the backslash
        if (i_ >= tex_.size()) return;
        if (!isLetter(tex_[i_])) {
            // \, \; \{ and the like; a character beyond ASCII goes whole.
            const std::size_t length = characterLength(tex_, i_);
            const std::string_view escaped = tex_.substr(i_, length);
            i_ += length;
            if (escaped == "{" || escaped == "}" || escaped == "%" || escaped == "$" || escaped == "#" || escaped == "_") {
                out += escaped;
            } else if (escaped == "|") {
                out += "‖";
            } else if (escaped != "!") {
                out += ' ';
            }
            return;
        }
        const std::size_t start = i_;
        while (i_ < tex_.size() && isLetter(tex_[i_])) ++i_;
        const std::string_view name = tex_.substr(start, i_ - start);
        if (name == "frac" || name == "dfrac" || name == "tfrac" || name == "cfrac") {
            std::string numerator, denominator;
            argument(numerator, depth + 1);
            argument(denominator, depth + 1);
            writeFractionPart(numerator, out);
            out += '/';
            writeFractionPart(denominator, out);
        } else if (name == "sqrt") {
            std::string index, radicand;
            while (at(' ')) ++i_;
            if (at('[')) {
                const std::size_t close = tex_.find(']', i_);
                const std::size_t end = close == std::string_view::npos ? tex_.size() : close;
                MathText(tex_.substr(i_ + 1, end - i_ - 1), depth + 1).write(index);
                i_ = close == std::string_view::npos ? tex_.size() : close + 1;
            }
            argument(radicand, depth + 1);
            writeScript(index, true, out);
            out += "√";
            const std::string_view shown = trimmedSpaces(radicand);
            if (isOneCharacter(shown)) {
                out += shown;
            } else if (!shown.empty()) {
                out += '(';
                out += shown;
                out += ')';
            }
        } else if (name == "mathbb") {
            std::string letter;
            argument(letter, depth + 1);
            static const std::unordered_map<std::string_view, std::string_view> doubleStruck = {
                {"R", "ℝ"}, {"N", "ℕ"}, {"Z", "ℤ"}, {"Q", "ℚ"}, {"C", "ℂ"}, {"P", "ℙ"}, {"H", "ℍ"}};
            const auto found = doubleStruck.find(trimmedSpaces(letter));
            out += found == doubleStruck.end() ? std::string_view(letter) : found->second;
        } else if (name == "left" || name == "right" || name == "middle" || name == "big" || name == "Big" || name == "bigg" ||
                   name == "Bigg" || name == "bigl" || name == "bigr" || name == "Bigl" || name == "Bigr" || name == "biggl" ||
                   name == "biggr" || name == "Biggl" || name == "Biggr") {
            // The delimiter that follows is written as it is; "." is none.
            while (at(' ')) ++i_;
            if (at('.')) ++i_;
        } else if (name == "begin" || name == "end") {
            std::string environment;
            argument(environment, depth + 1);
            out += ' ';
        } else if (name == "quad" || name == "qquad") {
            out += ' ';
        } else if (const auto sign = texSigns().find(name); sign != texSigns().end()) {
            out += sign->second;
        } else if (name == "displaystyle" || name == "textstyle" || name == "scriptstyle" || name == "limits" ||
                   name == "nolimits") {
        } else if (name.starts_with("text") || name.starts_with("math") || name == "operatorname" || name == "mbox" ||
                   name == "boldsymbol" || name == "bm" || name == "hat" || name == "bar" || name == "vec" || name == "tilde" ||
                   name == "dot" || name == "ddot" || name == "overline" || name == "underline" || name == "widehat" ||
                   name == "widetilde" || name == "overrightarrow") {
            // A font or an accent: its argument's text.
            argument(out, depth + 1);
        } else {
            out += ' ';
        }
    }

    std::string_view tex_;
    int depth_;
    std::size_t i_ = 0;
    // Opening braces passed over below the deepest level read, whose closing ones are passed
    // over too.
    int flat_ = 0;
};

// The text of a TeX formula (MathText), written after what `out` holds.
void mathText(std::string_view math, std::string& out) { MathText(math).write(out); }

// Whether a piece of text reads as TeX: a command (a backslash and a letter or a spacing mark),
// a brace, or a sub- or superscript mark; or, without a space in it, an equation or a sum of
// letters and digits ("1=0", "a+b").
bool looksLikeTeX(std::string_view text) {
    bool operation = false;
    bool space = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' || c == '}' || c == '^' || c == '_') return true;
        if (c == '\\' && i + 1 < text.size() && (isLetter(text[i + 1]) || text[i + 1] == ',' || text[i + 1] == ';')) return true;
        operation = operation || ((c == '=' || c == '+' || c == '<' || c == '>') && i > 0 && i + 1 < text.size());
        space = space || isSpace(c);
    }
    return operation && !space;
}

// Where the formula a snippet starts inside ends: the index cuts its snippets anywhere, so one may
// begin in the middle of a formula ("…2}\,dx = \sqrt{\pi}$$ after"). That is so when the snippet
// begins with the ellipsis, the first math delimiter it holds closes a formula (a "$$" without
// a partner after it; a "$" with no space before it, no digit after it, and an even number of
// "$" after it on its line) and what comes before it reads as TeX. Answers the delimiter's offset and length.
std::optional<std::pair<std::size_t, std::size_t>> formulaCutAtStart(std::string_view snippet) {
    if (!snippet.starts_with(kEllipsis)) return std::nullopt;
    const std::size_t dollar = snippet.find('$', kEllipsis.size());
    if (dollar == std::string_view::npos) return std::nullopt;
    const std::string_view before = snippet.substr(kEllipsis.size(), dollar - kEllipsis.size());
    if (!looksLikeTeX(before)) return std::nullopt;
    const bool block = snippet.substr(dollar).starts_with("$$");
    if (block) {
        std::size_t partners = 0;
        for (std::size_t at = snippet.find("$$", dollar + 2); at != std::string_view::npos; at = snippet.find("$$", at + 2))
            ++partners;
        if (partners % 2 == 1) return std::nullopt;  // it opens one that closes later
        return std::pair{dollar, std::size_t{2}};
    }
    if (isSpace(snippet[dollar - 1])) return std::nullopt;
    if (dollar + 1 < snippet.size() && std::isdigit(static_cast<unsigned char>(snippet[dollar + 1]))) return std::nullopt;
    const std::size_t lineEnd = std::min(snippet.find('\n', dollar), snippet.size());
    const std::string_view after = snippet.substr(dollar + 1, lineEnd - dollar - 1);
    if (std::count(after.begin(), after.end(), '$') % 2 == 1) return std::nullopt;  // it opens one
    return std::pair{dollar, std::size_t{1}};
}

// Where a byte next stands in a text from a place on, for a scan that asks from places further
// and further on (or a byte or two back): the answer found is kept while it still lies ahead, and
// a question from further back looks at the bytes before the last one only, so that a run of
// openers without a closer (a snippet may hold thousands of "[" or "<") looks at each byte about
// once rather than once per opener.
class NextByte {
public:
    NextByte(std::string_view text, char byte) : text_(text), byte_(byte) {}

    std::size_t from(std::size_t at) {
        constexpr std::size_t npos = std::string_view::npos;
        if (at < askedFrom_) {
            const std::size_t before = text_.substr(0, std::min(askedFrom_, text_.size())).find(byte_, at);
            if (before != npos) found_ = before;
            askedFrom_ = at;
        } else if (found_ != npos && found_ < at) {
            found_ = text_.find(byte_, at);
            askedFrom_ = at;
        }
        return found_;
    }

private:
    std::string_view text_;
    char byte_;
    // The first place of the byte at or after `askedFrom_` (npos: none); before any question,
    // nothing is known.
    std::size_t askedFrom_ = std::string_view::npos;
    std::size_t found_ = std::string_view::npos;
};

// Whether a text's footnote references are references, as in the note's body, or text, as in a
// footnote's own text, where the reader leaves them as written.
enum class FootnoteReferences { marks, text };

bool inlineText(std::string_view text, std::string& out, FootnoteReferences references = FootnoteReferences::marks);

// Reads one piece of inline Markdown as prose (inlineText): a walk over its bytes in which each
// kind of mark, tried in turn at each place, takes its own characters and writes its text.
class InlineText {
public:
    InlineText(std::string_view text, std::string& out, FootnoteReferences references)
        : text_(text), out_(out), references_(references), closingBracket_(text, ']'), tagEnd_(text, '>') {}

    // Answers whether the text ends inside a display formula.
    bool read() {
        while (i_ < text_.size()) {
            if (wikilink() || markWithoutText() || link() || htmlTag() || math() || emphasis()) continue;
            const char c = text_[i_++];
            out_ += c == '|' ? ' ' : c;  // a table's cell borders read as spaces
        }
        return endsInDisplayMath_;
    }

private:
    bool at(std::string_view s) const { return text_.substr(i_).starts_with(s); }

    // [[target]], [[target#heading|alias]], ![[embed]]: what the reader shows of the link, by the
    // scanner's one rule (the alias, else the target, else the heading or block). Its closer is
    // the first "]]" unless a "[[" comes first, which leaves this opener as text. A snippet may
    // end inside one: what there is of it counts.
    bool wikilink() {
        if (!at("![[") && !at("[[")) return false;
        const char c = text_[i_];
        const std::size_t open = i_ + (c == '!' ? 3 : 2);
        std::size_t close = open;
        while (close + 1 < text_.size() && !(text_[close] == ']' && text_[close + 1] == ']') &&
               !(text_[close] == '[' && text_[close + 1] == '[')) {
            ++close;
        }
        if (close + 1 < text_.size() && text_[close] == '[') {
            out_ += c;
            ++i_;
            return true;
        }
        const bool cut = close + 1 >= text_.size();
        if (cut) close = text_.size();
        const std::string raw = std::string(text_.substr(i_, open - i_)) + std::string(text_.substr(open, close - open)) + "]]";
        const std::vector<InlineToken> tokens = WikilinkScanner::scan(raw);
        if (tokens.size() == 1 && std::holds_alternative<Wikilink>(tokens.front())) {
            inlineText(std::get<Wikilink>(tokens.front()).displayText(), out_, references_);
        } else if (!cut) {
            out_ += raw;  // no link, as the reader leaves it: its characters
        }
        i_ = std::min(close + 2, text_.size());
        return true;
    }

    // [^1] (a footnote reference, which the reader shows as its number) and [!note] (a callout's
    // marker): no text of their own.
    bool markWithoutText() {
        if (at("[^")) return footnoteReference();
        if (!at("[!")) return false;
        const std::size_t close = closingBracket_.from(i_);
        if (close == std::string_view::npos) return false;
        i_ = close + 1;
        return true;
    }

    // A footnote reference is "[^", an id and "]", by the renderer's rule: the id holds no space
    // and no "[", else the reader shows the brackets as text. One the snippet's end cuts short
    // ("[^1…") goes too; its ellipsis stays.
    bool footnoteReference() {
        if (references_ == FootnoteReferences::text) return false;
        std::size_t end = i_ + 2;
        while (end < text_.size() && text_[end] != ']' && text_[end] != ' ' && text_[end] != '[' && text_.substr(end) != kEllipsis) ++end;
        if (end == i_ + 2) return false;
        if (end < text_.size() && text_[end] == ']') {
            i_ = end + 1;
            return true;
        }
        if (end < text_.size() && text_.substr(end) != kEllipsis) return false;
        i_ = end;
        return true;
    }

    // [text](address) and ![alt](address): the text. A snippet cut inside the address keeps its
    // closing ellipsis.
    bool link() {
        if (text_[i_] != '[' && !at("![")) return false;
        const std::size_t open = i_ + (text_[i_] == '!' ? 2 : 1);
        const std::size_t close = closingBracket_.from(open);
        if (close == std::string_view::npos || close + 1 >= text_.size() || text_[close + 1] != '(') return false;
        inlineText(text_.substr(open, close - open), out_, references_);
        const std::size_t end = text_.find(')', close + 2);
        if (end != std::string_view::npos) {
            i_ = end + 1;
        } else {
            if (text_.ends_with(kEllipsis)) out_ += kEllipsis;
            i_ = text_.size();
        }
        return true;
    }

    // An HTML tag: a space.
    bool htmlTag() {
        if (text_[i_] != '<' || i_ + 1 >= text_.size() ||
            !(std::isalpha(static_cast<unsigned char>(text_[i_ + 1])) || text_[i_ + 1] == '/')) {
            return false;
        }
        const std::size_t close = tagEnd_.from(i_);
        if (close == std::string_view::npos) return false;
        out_ += ' ';
        i_ = close + 1;
        return true;
    }

    // Math, as the reader's script finds it: $$…$$, and $…$ whose inner edges are not spaces and
    // whose closing "$" no digit follows (so "$5 and $10" stays). A snippet may end inside a
    // formula: one cut short after "$$", or after "$" and a command, is math to the end.
    bool math() {
        if (text_[i_] != '$') return false;
        const bool block = at("$$");
        const std::size_t open = i_ + (block ? 2 : 1);
        const std::size_t close = block ? text_.find("$$", open) : text_.find('$', open);
        bool isMath = false;
        if (close != std::string_view::npos && close > open) {
            isMath = block || (!isSpace(text_[open]) && !isSpace(text_[close - 1]) &&
                               !(close + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[close + 1]))));
        } else if (close == std::string_view::npos) {
            isMath = block || (open < text_.size() && text_[open] == '\\');
        }
        if (!isMath) return false;
        const std::size_t end = close == std::string_view::npos ? text_.size() : close;
        out_ += ' ';
        mathText(text_.substr(open, end - open), out_);
        while (!out_.empty() && out_.back() == ' ') out_.pop_back();
        if (close == std::string_view::npos) {
            endsInDisplayMath_ = block;
            i_ = text_.size();
        } else {
            i_ = close + (block ? 2 : 1);
        }
        return true;
    }

    // Emphasis, strong, highlight, strikethrough and code marks. "_" marks emphasis only at a
    // word's edge: snake_case stays.
    bool emphasis() {
        if (at("**") || at("__") || at("~~") || at("==")) {
            i_ += 2;
            return true;
        }
        const char c = text_[i_];
        const bool mark = c == '*' || c == '`' ||
                          (c == '_' && !(i_ > 0 && isWordChar(text_[i_ - 1]) && i_ + 1 < text_.size() && isWordChar(text_[i_ + 1])));
        if (mark) ++i_;
        return mark;
    }

    std::string_view text_;
    std::string& out_;
    FootnoteReferences references_;
    std::size_t i_ = 0;
    NextByte closingBracket_;
    NextByte tagEnd_;
    bool endsInDisplayMath_ = false;
};

// The text of a piece of inline Markdown, its marks removed. Answers whether it ends inside a
// display formula ("$$" not closed on its line), which then goes on over the next lines.
bool inlineText(std::string_view text, std::string& out, FootnoteReferences references) {
    return InlineText(text, out, references).read();
}

// A footnote's definition, "[^id]: its text" after any spaces, which the reader takes out of the
// body and lists, when referenced, after it: its text is the line's. A snippet that begins inside
// the marker ("…1]: its text", the index cutting before a word of the id) shows its ellipsis and
// the text. Answers the text, with the ellipsis before it when the snippet began so, or nothing
// for a line that is no definition.
struct DefinitionLine {
    std::string_view before;  // the snippet's ellipsis, or nothing
    std::string_view text;
};

std::optional<DefinitionLine> footnoteDefinition(std::string_view line, bool snippetStart) {
    auto after = [](std::string_view rest) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        return rest;
    };
    std::size_t at = 0;
    std::string_view before;
    if (snippetStart && line.starts_with(kEllipsis)) {
        at = kEllipsis.size();
        before = kEllipsis;
    } else {
        while (at < line.size() && line[at] == ' ') ++at;
        if (!line.substr(at).starts_with("[^")) return std::nullopt;
        at += 2;
    }
    // The id runs to the first "]", and holds no space, as the footnotes' own reading has it.
    const std::size_t close = line.find(']', at);
    if (close == std::string_view::npos || close == at || line.substr(at, close - at).find(' ') != std::string_view::npos ||
        !line.substr(close).starts_with("]:")) {
        return std::nullopt;
    }
    at = close;
    return DefinitionLine{before, after(line.substr(at + 2))};
}

}  // namespace

std::string snippetText(std::string_view snippet) {
    std::string joined;
    std::size_t start = 0;
    // A snippet that begins inside a formula: its ellipsis, then the formula's end, as math.
    if (const auto cut = formulaCutAtStart(snippet)) {
        joined += kEllipsis;
        joined += ' ';
        mathText(snippet.substr(kEllipsis.size(), cut->first - kEllipsis.size()), joined);
        start = cut->first + cut->second;
        // The formula's end is followed by a space unless punctuation closes its sentence.
        if (start >= snippet.size() || std::string_view(",.;:!?)").find(snippet[start]) == std::string_view::npos) joined += ' ';
    }
    // Inside a display formula that runs over lines ("$$" on a line of its own), its lines are
    // math up to its closing "$$".
    bool inDisplayMath = false;
    while (start <= snippet.size()) {
        std::size_t end = snippet.find('\n', start);
        if (end == std::string_view::npos) end = snippet.size();
        std::string_view raw = snippet.substr(start, end - start);
        start = end + 1;
        if (inDisplayMath) {
            const std::size_t close = raw.find("$$");
            mathText(raw.substr(0, close), joined);
            joined += ' ';
            if (close == std::string_view::npos) continue;
            inDisplayMath = false;
            raw.remove_prefix(close + 2);
        }
        // A footnote's definition reads as its text, as the reader lists it after the body, with
        // its references left as written.
        if (const std::optional<DefinitionLine> definition = footnoteDefinition(raw, raw.data() == snippet.data())) {
            joined += definition->before;
            inDisplayMath = inlineText(definition->text, joined, FootnoteReferences::text);
            joined += ' ';
            continue;
        }
        bool dropped = false;
        std::string_view line = blockText(raw, dropped);
        if (!dropped) {
            inDisplayMath = inlineText(line, joined);
            joined += ' ';
        }
    }
    // One space for every run of white space, none at the ends.
    std::string out;
    out.reserve(joined.size());
    for (char c : joined) {
        if (isSpace(c)) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace welmora::MarkdownText
