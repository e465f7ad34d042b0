// Placeholder page bundle: a module-preload polyfill and the application, which renders one
// notice into #root. It calls no command and loads nothing further.
(function polyfillModulePreload() {
  const relList = document.createElement("link").relList;
  if (relList && relList.supports && relList.supports("modulepreload")) return;
  for (const link of document.querySelectorAll('link[rel="modulepreload"]')) preload(link);
  new MutationObserver((mutations) => {
    for (const mutation of mutations) {
      if (mutation.type !== "childList") continue;
      for (const node of mutation.addedNodes) {
        if (node.tagName === "LINK" && node.rel === "modulepreload") preload(node);
      }
    }
  }).observe(document, { childList: true, subtree: true });

  function fetchOptions(link) {
    const options = {};
    if (link.integrity) options.integrity = link.integrity;
    if (link.referrerPolicy) options.referrerPolicy = link.referrerPolicy;
    if (link.crossOrigin === "use-credentials") options.credentials = "include";
    else if (link.crossOrigin === "anonymous") options.credentials = "omit";
    else options.credentials = "same-origin";
    return options;
  }

  function preload(link) {
    if (link.ep) return;
    link.ep = true;
    fetch(link.href, fetchOptions(link));
  }
})();

function createRoot(container) {
  return {
    render(element) {
      container.replaceChildren(element);
    },
  };
}

function h(tag, props, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(props || {})) {
    if (name === "className") element.className = value;
    else element.setAttribute(name, value);
  }
  for (const child of children) {
    element.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return element;
}

function App() {
  return h("div", { className: "App" }, h("p", null, "NOT IMPLEMENTED"));
}

createRoot(document.getElementById("root")).render(App());
