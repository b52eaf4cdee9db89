// The XML DOM stand-in: a COM-shaped document object model (documents,
// nodes, elements, node lists) over libxml2. Create a document with
// CoCreateInstance(CLSID_DOMDocument, ..., IXMLDOMDocument::kIid, ...) on a
// thread that has joined an apartment.
//
// Texts are wide COM strings; the tree holds them as UTF-8. Element, comment
// and attribute text is stored as text, never read as markup or entities.
// Documents are parsed without network access; a document with a document
// type declaration does not load (load and loadXML answer S_FALSE), so no
// entity is ever declared or expanded. Saving writes the tree as built, without whitespace of
// its own, and with an XML declaration only when the text or file the
// document came from had one.
#pragma once

#include "com/com.h"

enum DOMNodeType {
  NODE_INVALID = 0,
  NODE_ELEMENT = 1,
  NODE_ATTRIBUTE = 2,
  NODE_TEXT = 3,
  NODE_CDATA_SECTION = 4,
  NODE_ENTITY_REFERENCE = 5,
  NODE_ENTITY = 6,
  NODE_PROCESSING_INSTRUCTION = 7,
  NODE_COMMENT = 8,
  NODE_DOCUMENT = 9,
  NODE_DOCUMENT_TYPE = 10,
  NODE_DOCUMENT_FRAGMENT = 11,
  NODE_NOTATION = 12,
};

struct IXMLDOMNodeList;

// A node of a document's tree (element, comment, text) or the document.
struct IXMLDOMNode : IUnknown {
  static constexpr IID kIid = {0x2933BF80, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

  // S_OK with the name: the element's qualified name, "#comment", "#text",
  // "#document". E_POINTER for null.
  virtual HRESULT get_nodeName(BSTR* name) = 0;
  // S_OK with the node's type; E_POINTER for null.
  virtual HRESULT get_nodeType(DOMNodeType* type) = 0;
  // S_OK with a new reference to the parent; S_FALSE and null for a node
  // outside the tree and for the document.
  virtual HRESULT get_parentNode(IXMLDOMNode** parent) = 0;
  // Attaches child (a node of the same document, moved when it already has
  // a parent) as the last child of this node: S_OK, with a new reference to
  // it in *appended when that slot is given. E_INVALIDARG for a null child
  // or one of another document; E_FAIL when this node takes no children
  // (comment, text), when child is an attribute or the document, when child
  // is this node or one of its ancestors, or when a second element is given
  // to the document.
  virtual HRESULT appendChild(IXMLDOMNode* child, IXMLDOMNode** appended) = 0;
  // The node's value in its declared data type: for an element whose
  // attribute dt:dt (namespace "urn:schemas-microsoft-com:datatypes") says
  // "int", "i1", "i2", "i4", "ui1", "ui2", "ui4" a VT_I4, "boolean" a
  // VT_BOOL, "r4", "r8", "float", "number" a VT_R8; undeclared or "string"
  // the text as VT_BSTR. Comments and text nodes give their text. S_OK;
  // DISP_E_TYPEMISMATCH when the text is not of the declared type; E_NOTIMPL
  // for another declared type; S_FALSE with VT_NULL for the document;
  // E_POINTER for null. The variant is overwritten, not cleared first.
  virtual HRESULT get_nodeTypedValue(VARIANT* value) = 0;
  // Sets the node's text from value (VT_BSTR as it stands; numbers and
  // booleans as decimal text, VT_BOOL as "1" or "0"): an element's children
  // are replaced by one text node. S_OK; DISP_E_TYPEMISMATCH for another
  // variant type; E_INVALIDARG for comment text that holds "--" or ends in
  // '-' (it could not be written as a comment); E_FAIL for the document.
  virtual HRESULT put_nodeTypedValue(VARIANT value) = 0;
  // S_OK with the text of the node and its descendants; E_POINTER for null.
  virtual HRESULT get_text(BSTR* text) = 0;
  // S_OK with the node written as XML, without added whitespace.
  virtual HRESULT get_xml(BSTR* xml) = 0;
  // Evaluates the XPath expression with this node as context node: S_OK
  // with a new list of the selected nodes in document order (possibly
  // empty; namespace nodes are left out); E_FAIL (and *list null) for an expression that does not parse
  // or does not give a node set; E_POINTER for a null list slot.
  virtual HRESULT selectNodes(BSTR expression, IXMLDOMNodeList** list) = 0;
};

// A fixed list of nodes with a cursor.
struct IXMLDOMNodeList : IUnknown {
  static constexpr IID kIid = {0x2933BF82, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

  // S_OK with a new reference to node index (from 0); S_FALSE and null
  // outside the list; E_POINTER for null.
  virtual HRESULT get_item(LONG index, IXMLDOMNode** node) = 0;
  // S_OK with the number of nodes; E_POINTER for null.
  virtual HRESULT get_length(LONG* length) = 0;
  // S_OK with a new reference to the node at the cursor, which moves on;
  // S_FALSE and null after the last node.
  virtual HRESULT nextNode(IXMLDOMNode** node) = 0;
  // Moves the cursor back to the first node: S_OK.
  virtual HRESULT reset() = 0;
};

// An element: a node with attributes.
struct IXMLDOMElement : IXMLDOMNode {
  static constexpr IID kIid = {0x2933BF86, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

  // S_OK with the attribute's value as VT_BSTR; S_FALSE with VT_NULL when
  // the element has no such attribute.
  virtual HRESULT getAttribute(BSTR name, VARIANT* value) = 0;
  // Sets the attribute name (any qualified name, "xmlns" included, kept as
  // an ordinary attribute) to value, converted as put_nodeTypedValue does;
  // a new attribute comes after those already set. S_OK; E_INVALIDARG for a
  // name that is no XML name; DISP_E_TYPEMISMATCH for another variant type.
  virtual HRESULT setAttribute(BSTR name, VARIANT value) = 0;
};

// A document: the root of a tree and the factory of its nodes.
struct IXMLDOMDocument : IXMLDOMNode {
  static constexpr IID kIid = {0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

  // S_OK with a new reference to the root element; S_FALSE and null when
  // the document has none; E_POINTER for null.
  virtual HRESULT get_documentElement(IXMLDOMElement** element) = 0;
  // Creates a node outside the tree: type NODE_ELEMENT (1), NODE_TEXT (3) or
  // NODE_COMMENT (8) as an integer variant, or "element", "text", "comment"
  // as a string variant; name and namespace_uri are used by elements only
  // (an empty or null namespace: none). S_OK with a new reference in *node;
  // E_INVALIDARG for another type or an element name that is no XML name;
  // E_POINTER for null.
  virtual HRESULT createNode(VARIANT type, BSTR name, BSTR namespace_uri, IXMLDOMNode** node) = 0;
  // Parses the file whose path source holds (VT_BSTR) into the document,
  // replacing what it held: S_OK with *ok VARIANT_TRUE; S_FALSE with *ok
  // VARIANT_FALSE and an empty document for a file that is missing,
  // unreadable or not well-formed; E_INVALIDARG for another variant type.
  virtual HRESULT load(VARIANT source, VARIANT_BOOL* ok) = 0;
  // Parses text as a whole document, as load does: S_OK and VARIANT_TRUE;
  // S_FALSE and VARIANT_FALSE (empty document) for text that does not parse.
  virtual HRESULT loadXML(BSTR text, VARIANT_BOOL* ok) = 0;
  // Writes the document to the file whose path destination holds (VT_BSTR),
  // in the encoding its declaration names: S_OK; E_ACCESSDENIED when the
  // file cannot be created; E_FAIL when writing fails; E_INVALIDARG for
  // another variant type.
  virtual HRESULT save(VARIANT destination) = 0;
};

// The document class of the stand-in.
extern const CLSID CLSID_DOMDocument;
