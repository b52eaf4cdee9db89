// The gateway's routing rules "routing-rules.xml": always the same three
// rules, the first one aimed at the base unit.
#pragma once

#include <initializer_list>

#include "XmlFileHandler.h"

class GwRoutingRules : public XmlFileHandler {
 public:
  // Builds and writes the whole file for the base unit at wcBuIpAddr
  // (dotted): 0 written; the result of CreateNewXmlFile when the document
  // cannot be made; 1 a rule cannot be added; else WriteRoutingRulesFile's.
  int CreateRoutingRules(const wchar_t* wcBuIpAddr);

  // One rule each: 0; 2 the rule element; 3 a condition, the out leg or one
  // of its parameters.
  int AddIncomingPstnToSipRule(const wchar_t* wcBuIpAddr);
  int AddOutgoingSipToPstnRule();
  int AddSipToSipTransferRule();

  // The elements, each with its attributes in order: 0, 1, 2 as the layer.
  int AddRule(IXMLDOMNode** rule, const wchar_t* name, const wchar_t* outbound_interface, const wchar_t* qvalue);
  int AddCondition(IXMLDOMNode* rule, IXMLDOMNode** condition, const wchar_t* param, const wchar_t* expr);
  int AddOutLeg(IXMLDOMNode* rule, IXMLDOMNode** out_leg, const wchar_t* name, const wchar_t* media_type);
  int AddOutLegParam(IXMLDOMNode* out_leg, IXMLDOMNode** param, const wchar_t* name, const wchar_t* expr);

  // 0 written and re-indented; 1 no configuration folder; 2 the save
  // failed; else the result of FormatFile.
  int WriteRoutingRulesFile();

 private:
  struct AttributeStep {
    const wchar_t* name;
    const wchar_t* value;
    const char* message;  // thrown when the attribute cannot be set
  };
  // Adds element under parent (the root when null) into *node, then its
  // attributes in order; the first failure throws its message.
  int AddElement(const char* operation, IXMLDOMNode* parent, IXMLDOMNode** node, const wchar_t* element,
                 const char* element_message, std::initializer_list<AttributeStep> attributes);

  wchar_t m_wcRequestUri[260];
};
