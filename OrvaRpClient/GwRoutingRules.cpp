/*
 * Builds the gateway's routing rules as an XML document and writes it to the configuration folder.
 * CreateRoutingRules starts a new document, adds three rules with comments between them, then has
 * the file written and formatted. Each rule is made from the top down, first the rule element,
 * then its conditions, then the out_leg and its params, because a child is attached through its
 * parent's node. The element helpers share AddElement, which creates one element and sets its
 * attributes. A rule that fails ends the run before the file is written.
 */
#include "GwRoutingRules.h"

#include <string>

#include "GwInstallFolder.h"
#include "win32/text.h"

namespace {

// The rules file as the gateway reads it. Every text here is data: the
// "%0"/"%1" atoms and the backslash in the referTo expression go into the
// file unchanged.
const wchar_t kRoutingRulesRoot[] = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><routing_rules></routing_rules>";

const wchar_t kRulesComment[] =
    L"RULES\n\tAll rules are evaluated: on multiple matches, the rule with the higher \n\tqvalue is selected. "
    L"Element names and attributes are case-sensitive.\n\t%0 to %9 refers to atoms matched (between parenthesis) "
    L"in conditions \n\tabove (similar to $1 - $9 backtracking in perl)\n\t";

// A blank, 108 equals signs and a blank.
const std::wstring kSeparatorComment = L" " + std::wstring(108, L'=') + L" ";

const wchar_t kSipToSipComment[] =
    L" SIP to SIP transfer, results in a SIP bridged transfer on the gateway if\n\ttransfer target is the gateway "
    L"and no other transfer rule matches.\n\tThis rule is used when incoming PSTN call is transfered by RP BU to a "
    L"RP Phone Extension.";

struct NameExpr {
  const wchar_t* name;
  const wchar_t* expr;
};

// Releases a node reference that an operation took for itself.
struct NodeRef {
  IXMLDOMNode* node = nullptr;
  ~NodeRef() { Reset(); }
  void Reset() {
    if (node) node->Release();
    node = nullptr;
  }
  // The callee overwrites the pointer, so a node still held is released first; otherwise its
  // reference would leak.
  IXMLDOMNode** put() {
    Reset();
    return &node;
  }
};

}  // namespace

// The address is used by the first rule only. A rule's own 2 or 3 is reduced to 1 here, so a 2
// from the later steps means that the file could not be written.
int GwRoutingRules::CreateRoutingRules(const wchar_t* wcBuIpAddr) {
  int result = CreateNewXmlFile(kRoutingRulesRoot);
  if (result != 0) return result;
  // Comments do not decide the result: the layer logs a failed one.
  AddCommentNode(nullptr, kRulesComment);
  AddCommentNode(nullptr, kSeparatorComment.c_str());
  if (AddIncomingPstnToSipRule(wcBuIpAddr) != 0) return 1;
  AddCommentNode(nullptr, kSeparatorComment.c_str());
  if (AddOutgoingSipToPstnRule() != 0) return 1;
  AddCommentNode(nullptr, kSeparatorComment.c_str());
  AddCommentNode(nullptr, kSipToSipComment);
  if (AddSipToSipTransferRule() != 0) return 1;
  return WriteRoutingRulesFile();
}

// Gives 2 when the rule element fails and 3 when one of its children does. The NodeRef locals
// release their references on each of these returns.
int GwRoutingRules::AddIncomingPstnToSipRule(const wchar_t* wcBuIpAddr) {
  NodeRef rule, condition, out_leg, param;
  if (AddRule(rule.put(), L"incoming_from_pstn_to_sip", L"sip", L"0.001") != 0) return 2;
  // Only parenthesised parts count as atoms: ".*" for the channel name takes no number, so the ani
  // match becomes %0 and the dnis match %1. A caller 5551234 thus appears as "sip:5551234@..." in
  // sip.out.from.uri below.
  for (NameExpr c : {NameExpr{L"transfer", L"false"}, NameExpr{L"pstn.in.channelName", L".*"},
                     NameExpr{L"pstn.in.ani", L"(.*)"}, NameExpr{L"pstn.in.dnis", L"(.*)"}}) {
    if (AddCondition(rule.node, condition.put(), c.name, c.expr) != 0) return 3;
    condition.Reset();
  }
  if (AddOutLeg(rule.node, out_leg.put(), L"", L"sendrecv") != 0) return 3;
  AddCommentNode(out_leg.node, L"To modify the target SIP destination, just change the value below");
  // A base unit address "base1" gives "sip:0@base1:5060", so each incoming call goes to user 0
  // there, whatever number was dialled. The text is built in a member because the param list below
  // only points to it.
  win32::FormatWideTruncated(m_wcRequestUri, 260, L"%s@%s:5060", L"sip:0", wcBuIpAddr);
  // GW_HOST_IP and GW_SIP_PORT go into the file as these literal words; nothing here replaces
  // them.
  for (NameExpr p : {NameExpr{L"sip.out.requestUri", m_wcRequestUri},
                     NameExpr{L"sip.out.from.uri", L"sip:%0@GW_HOST_IP:GW_SIP_PORT"},
                     NameExpr{L"sip.out.from.displayName", L"Kestralon Edge Gateway"},
                     NameExpr{L"sip.out.transport", L"udp"}}) {
    if (AddOutLegParam(out_leg.node, param.put(), p.name, p.expr) != 0) return 3;
    param.Reset();
  }
  return 0;
}

int GwRoutingRules::AddOutgoingSipToPstnRule() {
  NodeRef rule, condition, out_leg, param;
  if (AddRule(rule.put(), L"outgoing_from_sip_to_pstn", L"pstn", L"0.001") != 0) return 2;
  // The digits before the @ are the only atom and become the phone number below: a request for
  // "sip:4711@..." dials 4711. A user part with anything but digits does not match.
  for (NameExpr c : {NameExpr{L"transfer", L"false"},
                     NameExpr{L"sip.in.requestUri.canonical", L"sip:([0-9]+)@GW_HOST_IP:GW_SIP_PORT"}}) {
    if (AddCondition(rule.node, condition.put(), c.name, c.expr) != 0) return 3;
    condition.Reset();
  }
  if (AddOutLeg(rule.node, out_leg.put(), L"", L"sendrecv") != 0) return 3;
  for (NameExpr p : {NameExpr{L"pstn.out.phoneNumber", L"%0"}, NameExpr{L"pstn.out.deviceGroup", L"default"},
                     NameExpr{L"pstn.out.cpa.enable", L"false"}}) {
    if (AddOutLegParam(out_leg.node, param.put(), p.name, p.expr) != 0) return 3;
    param.Reset();
  }
  return 0;
}

int GwRoutingRules::AddSipToSipTransferRule() {
  NodeRef rule, condition, out_leg, param;
  if (AddRule(rule.put(), L"sip_to_sip_transfer", L"sip", L"0.001") != 0) return 2;
  // The transfer condition is "true" here and "false" in the other two rules, which keeps them
  // apart although all three share the qvalue 0.001. Read as a PCRE pattern, (?U) makes (.*) stop
  // at the first semicolon, question mark or the end, so "sip:200@host;user=phone" yields
  // "sip:200@host" as %0. The (?:...) group takes no number, which leaves %1 for the from address.
  for (NameExpr c : {NameExpr{L"transfer", L"true"}, NameExpr{L"sip.in.referTo", L"(?U)(.*)(?:;|\\?|$)"},
                     NameExpr{L"sip.in.from.uri", L"(.*)"}}) {
    if (AddCondition(rule.node, condition.put(), c.name, c.expr) != 0) return 3;
    condition.Reset();
  }
  if (AddOutLeg(rule.node, out_leg.put(), L"", L"sendrecv") != 0) return 3;
  if (AddOutLegParam(out_leg.node, param.put(), L"sip.out.requestUri", L"%0") != 0) return 3;
  param.Reset();
  AddCommentNode(out_leg.node, L"echoing \"from\" fields of the REFER request");
  if (AddOutLegParam(out_leg.node, param.put(), L"sip.out.from.uri", L"%1") != 0) return 3;
  return 0;
}

// Gives 1 without a configuration folder, 2 when writing fails, and otherwise the result of
// FormatFile, which works on the path just written and so has to come last.
int GwRoutingRules::WriteRoutingRulesFile() {
  wchar_t config_dir[260];
  if (GwInstallFolder().GetConfigDir(config_dir, 260) != 0) return 1;
  wchar_t path[260];
  win32::FormatWideTruncated(path, 260, L"%s/%s", config_dir, L"routing-rules.xml");
  if (WriteFile(path) != 0) return 2;
  return FormatFile(path);
}

// A failing step throws its message text to leave the lambda, and Guarded turns the outcome into
// the result that callers compare with 0. When an attribute fails, the element has already been
// created, so the caller still has to release *node and give up the document.
int GwRoutingRules::AddElement(const char* operation, IXMLDOMNode* parent, IXMLDOMNode** node, const wchar_t* element,
                               const char* element_message, std::initializer_list<AttributeStep> attributes) {
  return Guarded(operation, [&] {
    if (AddNode(parent, node, element, L"", nullptr) != 0) throw element_message;
    for (const AttributeStep& step : attributes) {
      if (AddAttributeToNode(*node, step.name, step.value) != 0) throw step.message;
    }
  });
}

int GwRoutingRules::AddRule(IXMLDOMNode** rule, const wchar_t* name, const wchar_t* outbound_interface,
                            const wchar_t* qvalue) {
  return AddElement("GwRoutingRules::AddRule", nullptr, rule, L"rule", "Unable to create <rule> XML node",
                    {{L"name", name, "Unable to add create 'name' attribute to <rule> XML node"},
                     {L"outbound_interface", outbound_interface,
                      "Unable to add create 'outbound_interface' attribute to <rule> XML node"},
                     {L"qvalue", qvalue, "Unable to add create 'qvalue' attribute to <rule> XML node"}});
}

// The param attribute names the call property to test and expr holds the expression it has to
// match.
int GwRoutingRules::AddCondition(IXMLDOMNode* rule, IXMLDOMNode** condition, const wchar_t* param,
                                 const wchar_t* expr) {
  return AddElement("GwRoutingRules::AddCondition", rule, condition, L"condition",
                    "Unable to create <condition> XML node",
                    {{L"param", param, "Unable to add create 'param' attribute to <rule/condition> XML node"},
                     {L"expr", expr, "Unable to add create 'expr' attribute to <rule/condition> XML node"}});
}

// The parent is the rule, so the out_leg stands beside the conditions, not inside one.
int GwRoutingRules::AddOutLeg(IXMLDOMNode* rule, IXMLDOMNode** out_leg, const wchar_t* name,
                              const wchar_t* media_type) {
  return AddElement(
      "GwRoutingRules::AddOutLeg", rule, out_leg, L"out_leg", "Unable to create <out_leg> XML node",
      {{L"name", name, "Unable to add create 'name' attribute to <rule/condition/out_leg> XML node"},
       {L"media_type", media_type,
        "Unable to add create 'media_type' attribute to <rule/condition/out_leg> XML node"}});
}

// Here expr is the value to send, not a pattern; it may refer to atoms of the rule's conditions,
// as "%0" does.
int GwRoutingRules::AddOutLegParam(IXMLDOMNode* out_leg, IXMLDOMNode** param, const wchar_t* name,
                                   const wchar_t* expr) {
  return AddElement(
      "GwRoutingRules::AddOutLegParam", out_leg, param, L"param",
      "Unable to create <rule/condition/out_leg/param> XML node",
      {{L"name", name, "Unable to add create 'name' attribute to <rule/condition/out_leg/param> XML node"},
       {L"expr", expr, "Unable to add create 'expr' attribute to <rule/condition/out_leg/param> XML node"}});
}
