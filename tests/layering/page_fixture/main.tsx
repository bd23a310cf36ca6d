import { card } from "./views/Card";

export const page = card();
