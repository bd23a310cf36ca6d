// Wrong way: a shared helper of the views takes a component.
import { card } from "./Card";

export const formatted = String(card());
