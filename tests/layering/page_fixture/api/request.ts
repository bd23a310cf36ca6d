// Wrong way: the request layer reaches up into the views and their styles.
import { formatted } from "../views/format";
import "../styles/card.css";

export const request = formatted;
