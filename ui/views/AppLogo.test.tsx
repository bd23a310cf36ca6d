import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AppLogo } from "./AppLogo";

describe("AppLogo", () => {
  it.each([
    [undefined, "32"],
    [28, "28"],
  ])("draws the mark at size %s", (size, edge) => {
    render(size === undefined ? <AppLogo /> : <AppLogo size={size} />);
    const svg = screen.getByRole("img", { name: "Halcyra logo" });
    expect(svg.getAttribute("width")).toBe(edge);
    expect(svg.getAttribute("height")).toBe(edge);
    expect(svg.getAttribute("viewBox")).toBe("0 0 48 48");
  });

  it("follows the fixed drawing", () => {
    const { container } = render(<AppLogo />);
    const gradient = container.querySelector("linearGradient#halcyra-grad");
    expect(gradient?.getAttribute("x2")).toBe("48");
    expect(
      Array.from(container.querySelectorAll("stop"), (s) => [
        s.getAttribute("offset"),
        s.getAttribute("stop-color"),
      ]),
    ).toEqual([
      ["0", "#2f6fed"],
      ["1", "#5b93ff"],
    ]);
    expect(container.querySelector("rect")?.getAttribute("rx")).toBe("12");
    expect(container.querySelector("rect")?.getAttribute("fill")).toBe("url(#halcyra-grad)");
    const arc = container.querySelector("path");
    expect(arc?.getAttribute("d")).toBe("M13 30c0-6 4.9-11 11-11s11 5 11 11");
    expect(arc?.getAttribute("stroke-linecap")).toBe("round");
    expect(
      Array.from(container.querySelectorAll("circle"), (c) => [
        c.getAttribute("cx"),
        c.getAttribute("cy"),
        c.getAttribute("r"),
      ]),
    ).toEqual([
      ["13", "30", "4"],
      ["35", "30", "4"],
    ]);
    const line = container.querySelector("line");
    expect([
      line?.getAttribute("x1"),
      line?.getAttribute("x2"),
      line?.getAttribute("opacity"),
    ]).toEqual(["9", "39", "0.55"]);
  });
});
