import type { ComponentType } from "react";
import type { PairedDevice } from "../api";
import { CallOverlay } from "./CallOverlay";
import { ClipboardCard } from "./ClipboardCard";
import { FileTransferCard } from "./FileTransferCard";
import { MediaCard } from "./MediaCard";
import { MessagesCard } from "./MessagesCard";
import { NotificationsCard } from "./NotificationsCard";
import { PairedDevicesCard } from "./PairedDevicesCard";
import { PairingCard } from "./PairingCard";
import { PairingRequestDialog } from "./PairingRequestDialog";
import { UrlHandoffWatcher } from "./UrlHandoffWatcher";

export interface DevicesProps {
  devices: PairedDevice[];
}

export interface PairedDevicesProps extends DevicesProps {
  onDeviceRemoved: (id: string) => void;
}

// A card that has not been built yet takes its place in the grid and shows nothing.
function EmptySlot(): null {
  return null;
}

// The views AppShell mounts, by name. Each card replaces its EmptySlot here
// with its own component when it lands; AppShell itself never changes.
export interface CardSlots {
  UrlHandoffWatcher: ComponentType;
  PairingCard: ComponentType;
  FileTransferCard: ComponentType<DevicesProps>;
  ScreenMirrorCard: ComponentType<DevicesProps>;
  PairedDevicesCard: ComponentType<PairedDevicesProps>;
  MediaCard: ComponentType<DevicesProps>;
  MessagesCard: ComponentType<DevicesProps>;
  ClipboardCard: ComponentType;
  WebcamCard: ComponentType<DevicesProps>;
  NotificationsCard: ComponentType;
  CallOverlay: ComponentType<DevicesProps>;
  PairingRequestDialog: ComponentType;
}

export const cardSlots: CardSlots = {
  UrlHandoffWatcher, // slot: URL hand-off watcher
  PairingCard, // slot: pairing card
  FileTransferCard, // slot: file transfer card
  ScreenMirrorCard: EmptySlot, // slot: screen mirror card (not built yet)
  PairedDevicesCard, // slot: paired devices card
  MediaCard, // slot: media card
  MessagesCard, // slot: messages card
  ClipboardCard, // slot: clipboard card
  WebcamCard: EmptySlot, // slot: webcam card (not built yet)
  NotificationsCard, // slot: notifications card
  CallOverlay, // slot: call overlay
  PairingRequestDialog, // slot: pairing request dialog
};
