// Request paths with values from data in them. Every value is percent-encoded as
// one path segment, so an id holding "/", "?", "#" or "%" cannot reach another
// endpoint or turn into a query. "." and ".." survive encoding and would be
// resolved away by the URL parser, so they are refused, like an empty value.

export type PathValue = string | number;

export function path_segment(value: PathValue): string {
  const encoded = encodeURIComponent(String(value));
  if (encoded === "" || encoded === "." || encoded === "..") {
    throw new TypeError(`Refusing ${JSON.stringify(String(value))} as a request path segment`);
  }
  return encoded;
}

// Tagged template: `api_path\`/devices/${id}/ring\`` encodes each inserted value.
export function api_path(parts: TemplateStringsArray, ...values: PathValue[]): string {
  let out = parts[0] ?? "";
  values.forEach((value, i) => {
    out += path_segment(value) + (parts[i + 1] ?? "");
  });
  return out;
}

// A query string of text values, each encoded as a URI component.
export function api_query(values: Record<string, string>): string {
  return Object.entries(values)
    .map(([name, value]) => `${encodeURIComponent(name)}=${encodeURIComponent(value)}`)
    .join("&");
}
