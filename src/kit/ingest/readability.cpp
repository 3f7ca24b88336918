#include "kit/ingest/readability.hpp"

#include "kit/support/regex.hpp"
#include "kit/support/text.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace welmora::Readability {

namespace {

const Regex& positivePattern() {
    static const Regex re("article|body|content|entry|hentry|main|page|post|text|blog|story|mw-parser",
                          Regex::caseInsensitive);
    return re;
}

const Regex& negativePattern() {
    static const Regex re(
        "hidden|banner|combx|comment|community|disclaimer|extra|footer|gallery|menu|modal|nav|overlay|popup|"
        "related|rss|share|sidebar|sponsor|supplemental|pagination|pager|interlanguage|lang|catlinks|navbox|"
        "reference|metadata|sister|portal",
        Regex::caseInsensitive);
    return re;
}

struct DocDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ContextDeleter {
    void operator()(xmlXPathContext* ctx) const { xmlXPathFreeContext(ctx); }
};
struct ObjectDeleter {
    void operator()(xmlXPathObject* obj) const { xmlXPathFreeObject(obj); }
};

std::string elementName(xmlNode* node) {
    if (node == nullptr || node->name == nullptr) return {};
    return text::asciiLower(reinterpret_cast<const char*>(node->name));
}

bool isElement(xmlNode* node) { return node != nullptr && node->type == XML_ELEMENT_NODE; }

std::string attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return {};
    std::string out(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return out;
}

bool isText(const xmlNode* node) { return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE; }

// What scoring reads of an element's text (all its descendant text, as xmlNodeGetContent joins
// it): its length in user-perceived characters, its commas, and the length of the text inside
// the links below it (each link whole, a link inside a link once more).
struct TextFacts {
    std::size_t length = 0;
    std::size_t commas = 0;
    std::size_t linkLength = 0;
};

// The text facts of every element below a root, gathered in one walk after the page's furniture
// is gone. Scoring asks for the facts of nested elements again and again (each paragraph's,
// each candidate's, each pruned block's); reading the text anew for each would read a deeply
// nested page once per level, and libxml2's own text joining grows its buffer by exactly each
// piece, quadratic in the pieces. Lengths are summed over the text nodes, so a character cluster
// that a tag cuts in two counts as two. The walk is iterative: nesting costs no stack.
class TextIndex {
public:
    explicit TextIndex(xmlNode* root) {
        if (root == nullptr) return;
        struct Frame {
            xmlNode* node;
            xmlNode* next;  // the child to visit next
        };
        std::vector<Frame> stack{{root, root->children}};
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next != nullptr) {
                xmlNode* child = top.next;
                top.next = child->next;
                if (child->type == XML_ELEMENT_NODE) stack.push_back({child, child->children});
                continue;
            }
            xmlNode* done = top.node;
            stack.pop_back();
            TextFacts facts;
            for (xmlNode* child = done->children; child != nullptr; child = child->next) {
                if (isText(child)) {
                    if (child->content == nullptr) continue;
                    const std::string_view content(reinterpret_cast<const char*>(child->content));
                    facts.length += text::graphemeCount(content);
                    facts.commas += static_cast<std::size_t>(std::count(content.begin(), content.end(), ','));
                } else if (child->type == XML_ELEMENT_NODE) {
                    const TextFacts& inner = facts_[child];
                    facts.length += inner.length;
                    facts.commas += inner.commas;
                    facts.linkLength += inner.linkLength + (elementName(child) == "a" ? inner.length : 0);
                }
            }
            facts_[done] = facts;
        }
    }

    // The facts of an element below the root; none for anything else.
    TextFacts of(xmlNode* node) const {
        auto it = facts_.find(node);
        return it == facts_.end() ? TextFacts{} : it->second;
    }

private:
    std::unordered_map<xmlNode*, TextFacts> facts_;
};

// One call's tree: the parsed document, its XPath context, and the nodes taken out of the tree.
// Detached subtrees are freed only with the document, so node sets fetched earlier never point
// into freed memory.
class Tree {
public:
    explicit Tree(std::string_view html) {
        static std::once_flag init;
        std::call_once(init, [] { xmlInitParser(); });
        if (html.size() > static_cast<std::size_t>(INT_MAX)) return;
        doc_.reset(htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                  HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                      HTML_PARSE_NOWARNING));
        if (doc_) context_.reset(xmlXPathNewContext(doc_.get()));
    }
    ~Tree() {
        for (xmlNode* node : detached_) xmlFreeNode(node);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    xmlDoc* doc() const { return doc_.get(); }
    xmlNode* root() const { return doc_ && context_ ? xmlDocGetRootElement(doc_.get()) : nullptr; }

    // Nodes of an XPath expression evaluated relative to `node`, in document order; an
    // expression that fails gives none.
    std::vector<xmlNode*> select(const char* expression, xmlNode* node) {
        std::vector<xmlNode*> out;
        context_->node = node;
        std::unique_ptr<xmlXPathObject, ObjectDeleter> result(
            xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression), context_.get()));
        if (!result || result->type != XPATH_NODESET || result->nodesetval == nullptr) return out;
        xmlNodeSet* set = result->nodesetval;
        out.reserve(static_cast<std::size_t>(set->nodeNr));
        for (int i = 0; i < set->nodeNr; ++i) out.push_back(set->nodeTab[i]);
        return out;
    }

    void detach(xmlNode* node) {
        if (node->parent == nullptr) return;
        xmlUnlinkNode(node);
        detached_.push_back(node);
    }

private:
    std::unique_ptr<xmlDoc, DocDeleter> doc_;
    std::unique_ptr<xmlXPathContext, ContextDeleter> context_;
    std::vector<xmlNode*> detached_;
};

int classWeight(xmlNode* node) {
    std::string joined = attribute(node, "class") + " " + attribute(node, "id");
    int weight = 0;
    if (positivePattern().findFirst(joined)) weight += 25;
    if (negativePattern().findFirst(joined)) weight -= 25;
    return weight;
}

int tagScore(const std::string& name) {
    if (name == "div") return 5;
    if (name == "article" || name == "section" || name == "main") return 8;
    if (name == "pre" || name == "td" || name == "blockquote") return 3;
    static const char* const minus3[] = {"address", "ol", "ul", "dl", "dd", "dt", "li", "form"};
    for (const char* n : minus3) {
        if (name == n) return -3;
    }
    if (name.size() == 2 && (name[0] == 'h' && name[1] >= '1' && name[1] <= '6')) return -5;
    if (name == "th") return -5;
    return 0;
}

double baseScore(xmlNode* node) { return tagScore(elementName(node)) + classWeight(node); }

double linkDensity(const TextFacts& facts) {
    if (facts.length < 1) return 0;
    return std::min(1.0, static_cast<double>(facts.linkLength) / static_cast<double>(facts.length));
}

std::string serialize(xmlDoc* doc, xmlNode* node) {
    xmlBuffer* buffer = xmlBufferCreate();
    if (buffer == nullptr) return {};
    // Grown by doubling: the default grows by exactly each piece written, quadratic in the pieces.
    xmlBufferSetAllocationScheme(buffer, XML_BUFFER_ALLOC_DOUBLEIT);
    std::string out;
    if (htmlNodeDump(buffer, doc, node) >= 0) {
        out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                   static_cast<std::size_t>(xmlBufferLength(buffer)));
    }
    xmlBufferFree(buffer);
    return out;
}

}  // namespace

std::optional<std::string> extractArticleHTML(std::string_view html) {
    Tree tree(html);
    xmlNode* root = tree.root();
    if (root == nullptr) return std::nullopt;

    static const char* const furniture[] = {"//script", "//style",  "//noscript", "//svg",  "//nav",
                                            "//header", "//footer", "//aside",    "//form", "//button"};
    for (const char* expression : furniture) {
        for (xmlNode* node : tree.select(expression, root)) tree.detach(node);
    }

    const TextIndex texts(root);
    std::unordered_map<xmlNode*, double> scores;
    std::vector<xmlNode*> candidates;  // in the order they were first seen
    auto registerCandidate = [&](xmlNode* node) {
        std::string name = elementName(node);
        if (name == "body" || name == "html") return false;
        if (scores.find(node) == scores.end()) {
            scores.emplace(node, baseScore(node));
            candidates.push_back(node);
        }
        return true;
    };

    for (xmlNode* paragraph : tree.select("//p | //pre | //td | //blockquote", root)) {
        if (!isElement(paragraph)) continue;
        const TextFacts facts = texts.of(paragraph);
        const std::size_t length = facts.length;
        if (length <= 24) continue;
        double score = static_cast<double>(facts.commas) + 1.0 + static_cast<double>(std::min<std::size_t>(3, length / 100));
        xmlNode* parent = paragraph->parent;
        if (!isElement(parent) || !registerCandidate(parent)) continue;
        scores[parent] += score;
        xmlNode* grandparent = parent->parent;
        if (isElement(grandparent) && registerCandidate(grandparent)) scores[grandparent] += score * 0.5;
    }

    xmlNode* best = nullptr;
    double bestValue = 0;
    for (xmlNode* candidate : candidates) {
        double adjusted = scores[candidate] * (1.0 - linkDensity(texts.of(candidate)));
        if (adjusted > bestValue) {
            bestValue = adjusted;
            best = candidate;
        }
    }
    if (best == nullptr) return std::nullopt;

    for (xmlNode* node : tree.select(".//ul | .//ol | .//div | .//table | .//nav", best)) {
        if (!isElement(node) || node->parent == nullptr) continue;
        // Pruning goes in document order, so nothing taken out so far lies inside this block:
        // its facts from before the pruning still hold.
        const TextFacts facts = texts.of(node);
        const std::size_t length = facts.length;
        if (linkDensity(facts) > 0.5 && length < 1000) {
            tree.detach(node);
        } else if (classWeight(node) < 0 && length < 200) {
            tree.detach(node);
        }
    }

    std::string out = serialize(tree.doc(), best);
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace welmora::Readability
