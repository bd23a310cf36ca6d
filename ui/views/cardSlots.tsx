import type { ComponentType } from "react";
import type { PairedDevice } from "../api";
import { FindMyPcDialog } from "../features/find_my_pc/FindMyPcDialog";
import { CallOverlay } from "./CallOverlay";
import { ClipboardCard } from "./ClipboardCard";
import { FileTransferCard } from "./FileTransferCard";
import { MediaCard } from "./MediaCard";
import { MessagesCard } from "./MessagesCard";
import { NotificationsCard } from "./NotificationsCard";
import { PairedDevicesCard } from "./PairedDevicesCard";
import { PairingCard } from "./PairingCard";
import { PairingRequestDialog } from "./PairingRequestDialog";
import { ScreenMirrorCard } from "./ScreenMirrorCard";
import { UrlHandoffWatcher } from "./UrlHandoffWatcher";
import { WebcamCard } from "./WebcamCard";

export interface DevicesProps {
  devices: PairedDevice[];
}

export interface PairedDevicesProps extends DevicesProps {
  onDeviceRemoved: (id: string) => void;
}

// The views AppShell mounts, by name; AppShell itself never changes.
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
  FindMyPcDialog: ComponentType;
}

export const cardSlots: CardSlots = {
  UrlHandoffWatcher, // slot: URL hand-off watcher
  PairingCard, // slot: pairing card
  FileTransferCard, // slot: file transfer card
  ScreenMirrorCard, // slot: screen mirror card
  PairedDevicesCard, // slot: paired devices card
  MediaCard, // slot: media card
  MessagesCard, // slot: messages card
  ClipboardCard, // slot: clipboard card
  WebcamCard, // slot: webcam card
  NotificationsCard, // slot: notifications card
  CallOverlay, // slot: call overlay
  PairingRequestDialog, // slot: pairing request dialog
  FindMyPcDialog, // slot: find my PC dialog
};
